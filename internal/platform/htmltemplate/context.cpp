// The context pass: an HTML tokenizer walks the literal text of the tree and
// decides, for every action, in which language its output lands (element
// text, attribute value, URL, JavaScript, CSS, comment) and so which escapers
// it gets. Places where no escaping is safe are rejected here, before any
// data is seen.
#include <algorithm>

#include <fmt/format.h>

#include "internal/platform/htmltemplate/ast.h"
#include "internal/platform/text/quote.h"

namespace lantora::platform::htmltemplate::detail {
namespace {

// The tokenizer's states. Describe uses the numeric value as an index into kStates, so a new state
// needs its text at the same position there.
enum class St : uint8_t {
  Text,
  TagName,    // right after "<" or "</" or inside a tag name
  Tag,        // inside a tag, between attributes
  AttrName,   // inside an attribute name
  AfterName,  // after an attribute name, before a possible "="
  BeforeValue,
  Attr,  // plain attribute value
  URL,
  JS,
  JSDq,
  JSSq,
  JSTmpl,
  JSRegexp,
  JSLineCmt,
  JSBlockCmt,
  CSS,  // style element, style attribute and other places whose language we refuse
  RCDATA,
  HTMLCmt,
};
enum class Delim : uint8_t { None, Double, Single, Space };
// How far into a URL the text has come: nothing but white space, before any ? or #, or after one.
// Unknown arises only when contexts that differ in this are joined.
enum class UrlPart : uint8_t { None, PreQuery, QueryOrFrag, Unknown };
// What a '/' would mean next: the start of a regexp or a division. Unknown comes from joined
// branches and is an error only if a '/' arrives before other non-blank text settles it.
enum class JsCtx : uint8_t { Regexp, DivOp, Unknown };
enum class Elem : uint8_t { None, Script, Style, Textarea, Title };
enum class AttrT : uint8_t { None, URL, JS, CSS };

// The whole tokenizer state, copied by value into each branch. Joins and the range check rely on
// the default equality, so a new field counts in those comparisons at once.
struct Ctx {
  St st = St::Text;
  Delim delim = Delim::None;
  UrlPart url = UrlPart::None;
  JsCtx js = JsCtx::Regexp;
  Elem elem = Elem::None;
  AttrT attr = AttrT::None;
  // Brace depths of the open "${" of JS template literals, innermost last.
  std::string tmpl;
  // Set when a branch may have ended between attributes and another inside a
  // name: a value after it would belong to different attributes.
  bool no_value = false;
  bool operator==(const Ctx&) const = default;
};

std::string Describe(const Ctx& c) {
  static constexpr const char* kStates[] = {"text",
                                            "tag name",
                                            "tag",
                                            "attribute name",
                                            "after attribute name",
                                            "before attribute value",
                                            "attribute value",
                                            "URL",
                                            "JS",
                                            "JS double-quoted string",
                                            "JS single-quoted string",
                                            "JS template literal",
                                            "JS regexp",
                                            "JS line comment",
                                            "JS block comment",
                                            "CSS",
                                            "RCDATA",
                                            "HTML comment"};
  static constexpr const char* kDelims[] = {"", " double-quoted", " single-quoted", " unquoted"};
  static constexpr const char* kElems[] = {"", " in <script>", " in <style>", " in <textarea>", " in <title>"};
  std::string s = kStates[static_cast<int>(c.st)];
  s += kDelims[static_cast<int>(c.delim)];
  if (c.st == St::URL && c.url != UrlPart::None) {
    static constexpr const char* kParts[] = {"", " path", " query or fragment", " unknown part"};
    s += kParts[static_cast<int>(c.url)];
  }
  s += kElems[static_cast<int>(c.elem)];
  return "{" + s + "}";
}

bool IsHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsJSIdentPart(char c) {
  return IsAsciiAlpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}
// Characters that continue an attribute name.
bool IsAttrNameChar(char c) { return !IsHTMLSpace(c) && c != '/' && c != '>' && c != '='; }

std::string LowerStr(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// Works out the value's language from the name alone, after lowering case and dropping a data- or
// namespace prefix: data-href and xlink:href are both judged as href. Without a data- prefix,
// anything under xmlns: counts as a URL.
AttrT AttrType(std::string_view raw) {
  std::string name = LowerStr(raw);
  std::string_view n = name;
  if (n.starts_with("data-")) {
    n.remove_prefix(5);
  } else if (size_t colon = n.find(':'); colon != std::string_view::npos) {
    if (n.substr(0, colon) == "xmlns") return AttrT::URL;
    n.remove_prefix(colon + 1);
  }
  static constexpr std::string_view kURL[] = {"action", "archive",  "background", "cite",   "classid", "codebase",
                                              "data",   "dynsrc",   "formaction", "href",   "icon",    "longdesc",
                                              "lowsrc", "manifest", "ping",       "poster", "profile", "src",
                                              "srcset", "usemap",   "xmlns"};
  for (std::string_view u : kURL) {
    if (n == u) return AttrT::URL;
  }
  // srcdoc holds a whole HTML document: as unsafe for data as a style sheet.
  if (n == "style" || n == "srcdoc") return AttrT::CSS;
  // Tested before the substring rules, so a handler whose name contains src, uri or url is still
  // JavaScript. Other unlisted names are matched loosely: data-imgsrc becomes imgsrc and is taken
  // for a URL.
  if (n.starts_with("on")) return AttrT::JS;
  if (n.find("src") != std::string_view::npos || n.find("uri") != std::string_view::npos ||
      n.find("url") != std::string_view::npos)
    return AttrT::URL;
  return AttrT::None;
}

Elem ElemType(std::string_view raw) {
  std::string n = LowerStr(raw);
  if (n == "script") return Elem::Script;
  if (n == "style") return Elem::Style;
  if (n == "textarea") return Elem::Textarea;
  if (n == "title") return Elem::Title;
  return Elem::None;
}

St ValueState(AttrT a) {
  switch (a) {
    case AttrT::URL:
      return St::URL;
    case AttrT::JS:
      return St::JS;
    case AttrT::CSS:
      return St::CSS;
    case AttrT::None:
      break;
  }
  return St::Attr;
}

bool IsJSState(St s) {
  return s == St::JS || s == St::JSDq || s == St::JSSq || s == St::JSTmpl || s == St::JSRegexp || s == St::JSLineCmt ||
         s == St::JSBlockCmt;
}

// Decodes the character references of an attribute value, so that the rules
// for the value's own language see what the browser will see.
std::string DecodeEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto put = [&](uint32_t r) {
    if (r == 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
    text::AppendRune(out, r);
  };
  struct Named {
    std::string_view name;
    char c;
    bool legacy;  // recognised without the semicolon
  };
  // Names are matched by prefix and are case sensitive. Those marked true also match without a
  // semicolon, so &amp5 gives &5, while &colon5 stays as written.
  static constexpr Named kNamed[] = {
      {"quot", '"', true},    {"amp", '&', true},       {"lt", '<', true},      {"gt", '>', true},
      {"apos", '\'', false},  {"sol", '/', false},      {"bsol", '\\', false},  {"grave", '`', false},
      {"lpar", '(', false},   {"rpar", ')', false},     {"colon", ':', false},  {"semi", ';', false},
      {"Tab", '\t', false},   {"NewLine", '\n', false}, {"period", '.', false}, {"comma", ',', false},
      {"equals", '=', false}, {"dollar", '$', false},   {"lbrace", '{', false}, {"rbrace", '}', false},
      {"plus", '+', false},   {"ast", '*', false},      {"excl", '!', false},   {"num", '#', false},
      {"QUOT", '"', true},    {"AMP", '&', true},       {"LT", '<', true},      {"GT", '>', true},
  };
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      size_t start = j;
      uint32_t v = 0;
      while (j < s.size()) {
        char c = s[j];
        int d = c >= '0' && c <= '9'          ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        if (d < 0) break;
        // Stops growing once past the largest code point, so a long run of digits cannot overflow
        // v; the digits are still consumed and put() replaces the result.
        if (v < 0x110000) v = v * (hex ? 16 : 10) + d;
        ++j;
      }
      if (j == start) {
        out += s[i++];
        continue;
      }
      if (j < s.size() && s[j] == ';') ++j;
      put(v);
      i = j;
      continue;
    }
    bool matched = false;
    for (const Named& e : kNamed) {
      std::string_view rest = s.substr(j);
      if (!rest.starts_with(e.name)) continue;
      size_t after = j + e.name.size();
      if (after < s.size() && s[after] == ';') {
        out += e.c;
        i = after + 1;
        matched = true;
      } else if (e.legacy) {
        out += e.c;
        i = after;
        matched = true;
      }
      if (matched) break;
    }
    if (!matched) out += s[i++];
  }
  return out;
}

// Whether a regexp literal may start after the JS text `s` (otherwise a '/'
// is a division), given the answer for the text before s.
JsCtx NextJSCtx(std::string_view s, JsCtx preceding) {
  while (!s.empty()) {
    char c = s.back();
    if (IsHTMLSpace(c) || c == '\v') {
      s.remove_suffix(1);
    } else if (s.ends_with("\u2028") || s.ends_with("\u2029")) {
      s.remove_suffix(3);
    } else {
      break;
    }
  }
  if (s.empty()) return preceding;
  char c = s.back();
  size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      // "x++ /" divides; "x + /re/" starts a regexp.
      size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      // An odd run of signs ends in a lone operator, an even one in ++ or --: x+ leads to a
      // regexp, x++ to a division, x+++ to a regexp again.
      return ((n - start) & 1) == 1 ? JsCtx::Regexp : JsCtx::DivOp;
    }
    case '.':
      if (n > 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JsCtx::DivOp;  // "42."
      return JsCtx::Regexp;
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case ':':
    case ';':
    case '{':
    case '}':
      return JsCtx::Regexp;
    default: {
      size_t j = n;
      while (j > 0 && IsJSIdentPart(s[j - 1])) --j;
      // The identifier at the end of the text. After return a '/' starts a regexp, after total it
      // divides; ')' and ']' also land here, with an empty word, and count as the end of a value.
      std::string_view word = s.substr(j);
      static constexpr std::string_view kPreceders[] = {"break", "case",    "continue", "delete",     "do",
                                                        "else",  "finally", "in",       "instanceof", "return",
                                                        "throw", "try",     "typeof",   "void"};
      for (std::string_view k : kPreceders) {
        if (word == k) return JsCtx::Regexp;
      }
      return JsCtx::DivOp;
    }
  }
}

// Walks the node tree in document order, threading a Ctx through text, actions and branches and
// writing the escapers into the action nodes. The first error is kept in err_ and the walk then
// winds down, so a returned context means nothing once err_ is set.
class Annotator {
 public:
  Annotator(std::string_view name) : name_(name) {}

  Ctx List(NodeList& list, Ctx c) {
    for (Node& n : list) {
      if (err_) return c;
      // Range bodies may be walked twice; joined contexts settle at once in
      // practice, and this bounds the walk should some nesting not settle.
      if (++visits_ > kMaxVisits) {
        Error(n.line, "template too complex to escape");
        return c;
      }
      switch (n.kind) {
        case Node::Kind::Text:
          c = AfterText(c, n.text, n.line);
          break;
        case Node::Kind::Action:
          c = Action(n, c);
          break;
        case Node::Kind::If:
        case Node::Kind::With: {
          if (!ControlAllowed(n, c)) return c;
          // Both branches start from the same context. An absent else is an empty list and returns
          // c unchanged, so the body of a lone if must end in a context that joins with its start.
          Ctx a = List(n.body, c);
          Ctx b = List(n.else_body, c);
          if (err_) return c;
          c = Join(a, b, n, n.kind == Node::Kind::If ? "if" : "with");
          break;
        }
        case Node::Kind::Range: {
          if (!ControlAllowed(n, c)) return c;
          // The body runs from the start context and again from its own end:
          // its escapers are decided from a context that covers both.
          Ctx loop = List(n.body, c);
          if (err_) return c;
          if (loop != c) {
            // In href="{{range .}}/x{{end}}" the body starts with an empty URL and ends in its
            // path, so the joined context has an Unknown part. The second walk overwrites the
            // escapers set by the first, and an action after that /x would now be refused as
            // ambiguous.
            loop = Join(c, loop, n, "range");
            if (err_) return c;
            Ctx again = List(n.body, loop);
            if (err_) return c;
            // The second walk must end in a context that loop already covers; otherwise further
            // rounds could reach contexts for which the body was not checked.
            if (auto j = TryJoin(loop, again); !j || *j != loop) {
              Error(n.line, fmt::format("on range loop re-entry: {{{{range}}}} body ends in {} but starts in {}",
                                        Describe(again), Describe(loop)));
              return c;
            }
          }
          Ctx other = List(n.else_body, c);
          if (err_) return c;
          c = Join(loop, other, n, "range");
          break;
        }
      }
    }
    return c;
  }

  // The first failure, read by AnnotateContexts after the walk. The type is qualified because the
  // method Error below hides the name inside this class.
  std::optional<lantora::Error> err_;

  void Error(int line, std::string_view msg) {
    if (!err_) err_ = Errorf("template: {}:{}: {}", name_, line, msg);
  }

 private:
  bool ControlAllowed(const Node& n, const Ctx& c) {
    if (c.st == St::TagName) {
      Error(n.line, fmt::format("{{{{{}}}}} appears in an unsafe context: tag name", n.text));
      return false;
    }
    return true;
  }

  // Sets both escapers from the context before the action and returns the context after its
  // output, which differs only where the output starts an unquoted value or completes a JS value.
  Ctx Action(Node& n, Ctx c) {
    switch (c.st) {
      case St::TagName:
        Error(n.line, fmt::format("{{{{{}}}}} appears in an unsafe context: tag name", n.text));
        return c;
      case St::Tag:
      case St::AttrName:
      case St::AfterName:
        Error(n.line, fmt::format("{{{{{}}}}} appears in an unsafe context: attribute name", n.text));
        return c;
      case St::BeforeValue:
        // <a title={{.}}>: the action starts an unquoted value.
        c.st = ValueState(c.attr);
        c.delim = Delim::Space;
        c.url = UrlPart::None;
        c.js = JsCtx::Regexp;
        break;
      default:
        break;
    }
    // Outside an attribute value there is no outer step unless a case below sets one: script
    // content is not decoded as HTML, so HTML escaping there would change the script.
    n.outer = c.delim == Delim::None ? Outer::None : c.delim == Delim::Space ? Outer::HTMLUnquoted : Outer::HTML;
    switch (c.st) {
      case St::Text:
      case St::RCDATA:
        n.inner = Inner::None;
        n.outer = Outer::HTML;
        break;
      case St::Attr:
        n.inner = Inner::None;
        break;
      // In href="/a/{{.x}}?q={{.y}}" the first action is in the path and gets URLNormalize, the
      // second follows the ? and gets URLQuery. An action does not move c.url, so two in a row at
      // the start of a URL both get URLFilter.
      case St::URL:
        switch (c.url) {
          case UrlPart::None:
            n.inner = Inner::URLFilter;
            break;
          case UrlPart::PreQuery:
            n.inner = Inner::URLNormalize;
            break;
          case UrlPart::QueryOrFrag:
            n.inner = Inner::URLQuery;
            break;
          // Reached after branches such as /a and /a?b=1, where the same output would need path
          // escaping in one case and query escaping in the other.
          case UrlPart::Unknown:
            Error(n.line, fmt::format("{{{{{}}}}} appears in an ambiguous context within a URL", n.text));
            return c;
        }
        break;
      case St::JS:
        n.inner = Inner::JSValue;
        c.js = JsCtx::DivOp;  // a value was written
        break;
      case St::JSDq:
      case St::JSSq:
      case St::JSTmpl:
        n.inner = Inner::JSString;
        break;
      case St::JSRegexp:
        n.inner = Inner::JSRegexp;
        break;
      case St::CSS:
        n.inner = Inner::Refuse;
        break;
      // The outer step chosen from the delimiter is dropped here too, so an action in a JS comment
      // within an attribute gets Elide alone.
      case St::JSLineCmt:
      case St::JSBlockCmt:
      case St::HTMLCmt:
        n.inner = Inner::Elide;
        n.outer = Outer::None;
        break;
      default:
        break;
    }
    return c;
  }

  // Joins the end contexts of two branches of a control action.
  Ctx Join(const Ctx& a, const Ctx& b, const Node& n, std::string_view what) {
    if (auto c = TryJoin(a, b)) return *c;
    Error(n.line,
          fmt::format("{{{{{}}}}} branches end in different contexts: {} vs {}", what, Describe(a), Describe(b)));
    return a;
  }

  // The context that covers both a and b, if there is one.
  static std::optional<Ctx> TryJoin(const Ctx& a, const Ctx& b) {
    if (a == b) return a;
    Ctx c = a;
    // Copying one field of b into a copy of a and comparing tells whether that field was the only
    // difference. Branches ending in /a and /a?b=1 differ in url alone and join to Unknown; a
    // second difference falls through.
    c.url = b.url;
    if (c == b) {
      c.url = UrlPart::Unknown;
      return c;
    }
    c = a;
    c.js = b.js;
    if (c == b) {
      // One branch ending in "a" and another in "a=" leave a later '/' undecided. NextJSCtx looks
      // at the text that follows and falls back on this Unknown only when that text is blank.
      c.js = JsCtx::Unknown;
      return c;
    }
    // Inside a tag, "<input {{if .x}}checked{{end}}>" ends its branches
    // between attributes, after a name or inside a name: all continue alike
    // unless the text after the action continues the name, which the text
    // rules reject.
    auto tagish = [](St s) { return s == St::Tag || s == St::AttrName || s == St::AfterName; };
    if (tagish(a.st) && tagish(b.st) && a.elem == b.elem) {
      if (a.st == St::Tag || b.st == St::Tag) {
        // Keeps the branch that ended in a name, if there is one, as the stricter of the two, and
        // bars a value: after {{if .x}}checked{{end}} the text "=1" is an error, while a space or
        // > goes on normally.
        c = a.st == St::Tag ? b : a;
        c.no_value = true;
        return c;
      }
      // Two names join only when their values have the same language: href and src both take a
      // URL, while href and title do not match and give an error. AttrName is chosen because it
      // rejects further name characters.
      if (a.attr == b.attr) {
        c = a;
        c.st = St::AttrName;
        c.no_value = a.no_value || b.no_value;
        return c;
      }
    }
    // <a title={{if .x}}{{.t}}{{end}}>: an empty branch before an unquoted value.
    auto nudge = [](Ctx x) {
      if (x.st == St::BeforeValue) {
        x.st = ValueState(x.attr);
        x.delim = Delim::Space;
        x.url = UrlPart::None;
        x.js = JsCtx::Regexp;
      }
      return x;
    };
    // Treats a branch that wrote nothing as if an unquoted value had begun. The results must match
    // exactly: after href= a branch writing {{.u}} joins with an empty one, but a branch writing
    // /a does not, being already in the path.
    Ctx na = nudge(a), nb = nudge(b);
    if ((na != a || nb != b) && na == nb) return na;
    return std::nullopt;
  }

  // The context after the literal text s.
  Ctx AfterText(Ctx c, std::string_view s, int line) {
    line_ = line;
    while (!s.empty() && !err_) {
      // May consume nothing when only the state changes: a > right after title= takes two such
      // steps, into an empty unquoted value and back to the tag, before TTag reads it.
      size_t i = Step(c, s);
      line_ += static_cast<int>(std::count(s.begin(), s.begin() + i, '\n'));
      s.remove_prefix(i);
    }
    return c;
  }

  // Consumes a prefix of s (possibly empty when the state changes).
  size_t Step(Ctx& c, std::string_view s) {
    if (c.delim == Delim::None) {
      if (c.elem != Elem::None && (IsJSState(c.st) || c.st == St::CSS || c.st == St::RCDATA)) {
        // The end tag is sought before the script or style is read, because HTML ends the element
        // there even inside a string literal or comment of the script.
        size_t end = FindEndTag(s, c.elem);
        if (end == 0) {
          c = Ctx{};  // the end tag itself is read as text
          return 0;
        }
        if (end == std::string_view::npos && PartialEndTag(s, c.elem)) {
          // Data after "</scr" could complete the end tag.
          Error(line_, "end tag split by a template action");
          return s.size();
        }
        std::string_view body = s.substr(0, end == std::string_view::npos ? s.size() : end);
        while (!body.empty() && !err_) body.remove_prefix(Transition(c, body));
        return body.data() - s.data();
      }
      return Transition(c, s);
    }
    // Inside an attribute value: find where it ends.
    size_t end = std::string_view::npos;
    // The delimiter is sought in the raw text, before references are decoded: &quot; inside a
    // double-quoted value does not end it.
    switch (c.delim) {
      case Delim::Double:
        end = s.find('"');
        break;
      case Delim::Single:
        end = s.find('\'');
        break;
      default:
        for (size_t k = 0; k < s.size(); ++k) {
          if (IsHTMLSpace(s[k]) || s[k] == '>') {
            end = k;
            break;
          }
        }
        break;
    }
    std::string_view value = s.substr(0, end == std::string_view::npos ? s.size() : end);
    if (c.delim == Delim::Space) {
      // Browsers disagree about these in unquoted values.
      size_t bad = value.find_first_of("\"'<=`");
      if (bad != std::string_view::npos) {
        Error(line_,
              fmt::format("{} in unquoted attribute value: {}", text::Quote(value.substr(bad, 1)), text::Quote(value)));
        return s.size();
      }
    }
    if (end == std::string_view::npos) {
      // The value goes on past this text, so its language is tracked on the decoded form:
      // onclick="f(&quot; becomes f(" and leaves the state in a JS string. Decoding changes the
      // length, so the raw size is returned. Values that end within s skip this, as no later
      // action can lie in them.
      std::string decoded = DecodeEntities(value);
      std::string_view u = decoded;
      while (!u.empty() && !err_) u.remove_prefix(Transition(c, u));
      return s.size();
    }
    // The value ends: only the element survives.
    bool quoted = c.delim != Delim::Space;
    Ctx next;
    next.st = St::Tag;
    next.elem = c.elem;
    c = next;
    // A closing quote is consumed here; the white space or > that ends an unquoted value is left
    // for TTag, which needs to see it.
    return quoted ? end + 1 : end;
  }

  static std::string_view ElemName(Elem e) {
    return e == Elem::Script ? "script" : e == Elem::Style ? "style" : e == Elem::Textarea ? "textarea" : "title";
  }

  // Whether s ends in the start of the element's end tag: "</", "</scr" or,
  // in RCDATA, whose escaper lets "/" through, a bare "<".
  static bool PartialEndTag(std::string_view s, Elem e) {
    size_t lt = s.rfind('<');
    if (lt == std::string_view::npos) return false;
    std::string_view tail = s.substr(lt);
    if (tail.size() == 1) return e == Elem::Title || e == Elem::Textarea;
    if (tail[1] != '/') return false;
    std::string_view rest = tail.substr(2), name = ElemName(e);
    // A full name is left to FindEndTag. The text </scr has three letters against the six of
    // script and so counts as partial, as does </ with no letters at all.
    if (rest.size() >= name.size()) return false;
    for (size_t k = 0; k < rest.size(); ++k) {
      if (Lower(rest[k]) != name[k]) return false;
    }
    return true;
  }

  // Finds the end tag of a raw-text element ("</script", any case, followed by
  // white space, "/", ">" or the end of this text).
  static size_t FindEndTag(std::string_view s, Elem e) {
    std::string_view name = ElemName(e);
    size_t i = 0;
    while ((i = s.find("</", i)) != std::string_view::npos) {
      size_t j = i + 2;
      // The size check comes first so that the comparison stays inside s. A tag named scripts
      // matches all six letters but fails on the character after them, and the search goes on.
      bool match = j + name.size() <= s.size();
      for (size_t k = 0; match && k < name.size(); ++k) match = Lower(s[j + k]) == name[k];
      if (match) {
        size_t after = j + name.size();
        if (after == s.size() || IsHTMLSpace(s[after]) || s[after] == '/' || s[after] == '>') return i;
      }
      i += 2;
    }
    return std::string_view::npos;
  }

  // Runs one step in the current state and returns the bytes consumed, possibly 0. The text must
  // not be empty, since s[0] is read below, and Step has already cut it at the end of the
  // attribute value or element.
  size_t Transition(Ctx& c, std::string_view s) {
    switch (c.st) {
      case St::Text:
        return TText(c, s);
      case St::TagName:
        return TTagName(c, s);
      case St::Tag:
        return TTag(c, s);
      case St::AttrName:
        // A text starts in this state only when a name ran up to an action or a branch end, so its
        // first character tells whether the name would go on.
        if (IsAttrNameChar(s[0])) {
          Error(line_, "attribute name split by a template action");
          return s.size();
        }
        c.st = St::AfterName;
        return 0;
      case St::AfterName: {
        size_t i = 0;
        while (i < s.size() && IsHTMLSpace(s[i])) ++i;
        if (i == s.size()) return i;
        if (s[i] == '=') {
          if (c.no_value) {
            Error(line_, "attribute value after an attribute name that a branch leaves out");
            return s.size();
          }
          c.st = St::BeforeValue;
          return i + 1;
        }
        c.st = St::Tag;
        c.attr = AttrT::None;
        return i;
      }
      case St::BeforeValue: {
        size_t i = 0;
        while (i < s.size() && IsHTMLSpace(s[i])) ++i;
        if (i == s.size()) return i;
        c.st = ValueState(c.attr);
        c.url = UrlPart::None;
        c.js = JsCtx::Regexp;
        if (s[i] == '"' || s[i] == '\'') {
          c.delim = s[i] == '"' ? Delim::Double : Delim::Single;
          return i + 1;
        }
        c.delim = Delim::Space;
        return i;
      }
      case St::Attr:
      case St::CSS:
      case St::RCDATA:
        return s.size();
      case St::URL:
        // A ? or # settles the part even from Unknown, so branches that disagreed about it can be
        // followed by text such as ?q= and then an action.
        if (s.find_first_of("#?") != std::string_view::npos) {
          c.url = UrlPart::QueryOrFrag;
        } else if (c.url == UrlPart::None) {
          // White space alone leaves the part at None, so an action after it still counts as the
          // start of the URL and gets URLFilter.
          for (char ch : s) {
            if (!IsHTMLSpace(ch)) {
              c.url = UrlPart::PreQuery;
              break;
            }
          }
        }
        return s.size();
      case St::JS:
        return TJS(c, s);
      case St::JSDq:
      case St::JSSq:
        return TJSString(c, s, c.st == St::JSDq ? '"' : '\'');
      case St::JSTmpl:
        return TJSTmpl(c, s);
      case St::JSRegexp:
        return TJSRegexp(c, s);
      case St::JSLineCmt: {
        size_t i = s.find_first_of("\n\r");
        size_t ls = s.find("\u2028"), ps = s.find("\u2029");
        // npos is the largest size_t, so min gives the earliest line end found. The comment leaves
        // c.js alone, which still describes the code before it.
        i = std::min({i, ls, ps});
        if (i == std::string_view::npos) return s.size();
        c.st = St::JS;
        return i;  // the line end is JS white space
      }
      case St::JSBlockCmt: {
        size_t i = s.find("*/");
        if (i == std::string_view::npos) return s.size();
        c.st = St::JS;
        return i + 2;
      }
      case St::HTMLCmt: {
        size_t i = s.find("-->");
        if (i == std::string_view::npos) return s.size();
        c.st = St::Text;
        return i + 3;
      }
    }
    return s.size();
  }

  size_t TText(Ctx& c, std::string_view s) {
    size_t k = 0;
    while (true) {
      size_t i = s.find('<', k);
      if (i == std::string_view::npos) return s.size();
      if (s.substr(i).starts_with("<!--")) {
        c.st = St::HTMLCmt;
        return i + 4;
      }
      size_t j = i + 1;
      bool end_tag = j < s.size() && s[j] == '/';
      if (end_tag) ++j;
      if (j == s.size()) {
        // "<" or "</" right before an action: a tag name may follow.
        c.st = St::TagName;
        return s.size();
      }
      // A < before anything but a letter is plain text, as in a < b; the search resumes behind it.
      if (!IsAsciiAlpha(s[j])) {
        k = i + 1;
        continue;
      }
      size_t e = j;
      // The name runs to white space, "/" or ">", as browsers read it.
      while (e < s.size() && !IsHTMLSpace(s[e]) && s[e] != '/' && s[e] != '>') ++e;
      // The name touches the end of the text, so an action could extend it; TagName refuses any
      // text, action or control node that follows.
      if (e == s.size()) {
        c.st = St::TagName;
        return s.size();
      }
      c = Ctx{};
      c.st = St::Tag;
      // An end tag carries no element, so the > of a closing script tag leads back to Text instead
      // of to JS.
      c.elem = end_tag ? Elem::None : ElemType(s.substr(j, e - j));
      return e;
    }
  }

  // Text that continues a tag name cut by an action: never safe to guess.
  size_t TTagName(Ctx& c, std::string_view s) {
    (void)c;
    Error(line_, "tag name split by a template action");
    return s.size();
  }

  size_t TTag(Ctx& c, std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (IsHTMLSpace(s[i]) || s[i] == '/')) ++i;
    if (i == s.size()) return i;
    if (s[i] == '>') {
      Elem e = c.elem;
      c = Ctx{};
      c.elem = e;
      switch (e) {
        case Elem::Script:
          c.st = St::JS;
          break;
        case Elem::Style:
          c.st = St::CSS;
          break;
        case Elem::Textarea:
        case Elem::Title:
          c.st = St::RCDATA;
          break;
        case Elem::None:
          c.st = St::Text;
          break;
      }
      return i + 1;
    }
    size_t j = i + 1;  // a leading '=' belongs to the name
    while (j < s.size() && IsAttrNameChar(s[j])) ++j;
    std::string_view name = s.substr(i, j - i);
    if (name.find_first_of("\"'<") != std::string_view::npos) {
      Error(line_, fmt::format("{} in attribute name", text::Quote(name)));
      return s.size();
    }
    c.attr = AttrType(name);
    c.no_value = false;
    c.st = j == s.size() ? St::AttrName : St::AfterName;
    return j;
  }

  size_t TJS(Ctx& c, std::string_view s) {
    // Braces are tracked only inside the "${" of a template literal, where a '}' can lead back to
    // the literal; elsewhere they are ordinary punctuation for NextJSCtx.
    bool in_tmpl = !c.tmpl.empty();
    size_t i = s.find_first_of(in_tmpl ? "\"'`/<{}" : "\"'`/<");
    if (i == std::string_view::npos) {
      c.js = NextJSCtx(s, c.js);
      return s.size();
    }
    c.js = NextJSCtx(s.substr(0, i), c.js);
    switch (s[i]) {
      case '"':
        c.st = St::JSDq;
        break;
      case '\'':
        c.st = St::JSSq;
        break;
      case '`':
        c.st = St::JSTmpl;
        break;
      case '/':
        if (i + 1 < s.size() && s[i + 1] == '/') {
          c.st = St::JSLineCmt;
          return i + 2;
        }
        if (i + 1 < s.size() && s[i + 1] == '*') {
          c.st = St::JSBlockCmt;
          return i + 2;
        }
        if (c.js == JsCtx::Regexp) {
          c.st = St::JSRegexp;
        } else if (c.js == JsCtx::DivOp) {
          // After a division an operand must follow. In a / /b/ the word a makes the first '/'
          // divide, the blank keeps Regexp, and the second '/' opens a regexp.
          c.js = JsCtx::Regexp;
        } else {
          Error(line_, fmt::format("'/' could start a division or regexp: {}", text::Quote(s.substr(i, 32))));
          return s.size();
        }
        break;
      case '<':
        // An HTML-like comment opener starts a line comment in scripts.
        if (s.substr(i).starts_with("<!--")) {
          c.st = St::JSLineCmt;
          return i + 4;
        }
        c.js = JsCtx::Regexp;
        break;
      case '{':
        // Depths are stored as chars in a string; the cap keeps them within the range of a signed
        // char.
        if (c.tmpl.back() >= 100) {
          Error(line_, "JS braces nested too deep");
          return s.size();
        }
        ++c.tmpl.back();
        c.js = JsCtx::Regexp;
        break;
      case '}':
        // Depth 0 means that this brace closes the "${" itself. For ${ {a:1} } the depth goes 0,
        // 1, 0 and the last brace returns to the literal.
        if (c.tmpl.back() == 0) {
          c.tmpl.pop_back();
          c.st = St::JSTmpl;
        } else {
          --c.tmpl.back();
          c.js = JsCtx::Regexp;
        }
        break;
    }
    return i + 1;
  }

  size_t TJSString(Ctx& c, std::string_view s, char quote) {
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\') {
        // A backslash as the last character would escape the first character an action writes, so
        // the split is refused.
        if (++i == s.size()) {
          Error(line_, "unfinished escape sequence in JS string");
          return s.size();
        }
      } else if (s[i] == quote) {
        c.st = St::JS;
        c.js = JsCtx::DivOp;
        return i + 1;
      }
    }
    return s.size();
  }

  size_t TJSTmpl(Ctx& c, std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\') {
        if (++i == s.size()) {
          Error(line_, "unfinished escape sequence in JS template literal");
          return s.size();
        }
      } else if (s[i] == '`') {
        c.st = St::JS;
        c.js = JsCtx::DivOp;
        return i + 1;
      } else if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '{') {
        if (c.tmpl.size() >= 64) {
          Error(line_, "JS template literals nested too deep");
          return s.size();
        }
        // Starts a new depth count on top of the outer ones, so a literal nested in an expression
        // returns to the right brace level when it closes.
        c.tmpl.push_back(0);
        c.st = St::JS;
        c.js = JsCtx::Regexp;
        return i + 2;
      }
    }
    return s.size();
  }

  size_t TJSRegexp(Ctx& c, std::string_view s) {
    // Inside a character class a '/' does not end the regexp: in /[/]/ the second slash is skipped
    // and the third closes it.
    bool charset = false;
    for (size_t i = 0; i < s.size(); ++i) {
      char ch = s[i];
      if (ch == '\\') {
        if (++i == s.size()) {
          Error(line_, "unfinished escape sequence in JS regexp");
          return s.size();
        }
      } else if (ch == '[') {
        charset = true;
      } else if (ch == ']') {
        charset = false;
      } else if (ch == '/' && !charset) {
        c.st = St::JS;
        c.js = JsCtx::DivOp;
        return i + 1;
      }
    }
    // charset is local and lost between calls, so an action inside a character class is refused
    // instead of being resumed with the wrong state.
    if (charset) {
      Error(line_, "unfinished JS regexp character class");
      return s.size();
    }
    return s.size();
  }

  // A range body can be walked twice at each level, so 20 nested ranges may need 2^20 = 1,048,576
  // visits, past this cap although far below kMaxDepth.
  static constexpr uint64_t kMaxVisits = 1'000'000;

  std::string_view name_;
  int line_ = 0;
  uint64_t visits_ = 0;
};

}  // namespace

// Starts in element text and requires the template to end there, so one cut off inside a tag,
// value, script or comment fails. After an error the tree may carry escapers for only some of its
// nodes and must not be executed.
Status AnnotateContexts(std::string_view name, NodeList& tree, int last_line) {
  Annotator a(name);
  Ctx end = a.List(tree, Ctx{});
  if (a.err_) return std::unexpected(*a.err_);
  if (end.st != St::Text) {
    a.Error(last_line, fmt::format("ends in a non-text context: {}", Describe(end)));
    return std::unexpected(*a.err_);
  }
  return {};
}

}  // namespace lantora::platform::htmltemplate::detail
