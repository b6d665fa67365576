// Lexer and parser of the double-brace template syntax.
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "internal/platform/htmltemplate/ast.h"
#include "internal/platform/text/quote.h"

namespace lantora::platform::htmltemplate::detail {
namespace {

// These tests use fixed ASCII ranges and no locale, so bytes of 0x80 and up match none of them.
// White space is exactly these four characters, for skipping and for trimming alike.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The underscore counts as a letter, so _id is an identifier and .a_b one path step. A name
// holding é ends before it, since its bytes fail this test.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// One lexical unit. Which of the value members mean something depends on kind: text for literals
// and names, number for Number, boolean for Bool, src_begin for Left.
struct Token {
  enum class Kind : uint8_t {
    Text,
    Left,   // {{
    Right,  // }}
    Ident,
    Field,  // .a.b  (text holds the path with its dots)
    Dot,
    Root,  // $ or $.a.b
    String,
    Number,
    Bool,
    Nil,
    LParen,
    RParen,
    Bar,
    Eof,
  };
  Kind kind = Kind::Eof;
  // The line where the token starts; for trimmed Text, the line of its first kept character.
  int line = 0;
  std::string text;  // Text: literal; String: decoded; Ident/Field/Root: the source
  int64_t number = 0;
  bool boolean = false;
  size_t src_begin = 0;  // Left: offset just after the delimiter (for messages)
};

// Alternates between literal text and actions while pos_ and line_ move forward through the input.
// It keeps a view of the text, so the text must outlive it, and one object serves one Run.
class Lexer {
 public:
  Lexer(std::string_view text) : s_(text) {}

  // Splits the whole text into tokens; on failure sets err_ and errLine_.
  bool Run(std::vector<Token>& out) {
    bool trim_next = false;
    while (true) {
      size_t k = s_.find("{{", pos_);
      size_t end = k == std::string_view::npos ? s_.size() : k;
      // The dash trims only when white space follows it. In {{- 3}} it is a trim mark, while in
      // {{-3}} it stays the sign of the number.
      bool trim_left = k != std::string_view::npos && k + 3 < s_.size() && s_[k + 2] == '-' && IsSpace(s_[k + 3]);
      std::string_view lit = s_.substr(pos_, end - pos_);
      int lit_line = line_;
      if (trim_next) {
        size_t i = 0;
        while (i < lit.size() && IsSpace(lit[i])) {
          if (lit[i] == '\n') ++lit_line;
          ++i;
        }
        lit.remove_prefix(i);
      }
      if (trim_left) {
        while (!lit.empty() && IsSpace(lit.back())) lit.remove_suffix(1);
      }
      if (!lit.empty()) out.push_back(Token{Token::Kind::Text, lit_line, std::string(lit)});
      // Moves over the untrimmed literal, so that newlines cut from either side are still counted
      // in line_.
      Advance(end);
      if (k == std::string_view::npos) break;
      // Cleared before LexAction, which sets it when the action closes with " -}}"; the flag then
      // applies to the next literal on the following pass.
      trim_next = false;
      pos_ += trim_left ? 3 : 2;
      if (!LexAction(out, trim_next)) return false;
    }
    // The parser relies on this last token: its Next() stays on it instead of running off the end
    // of the vector.
    out.push_back(Token{Token::Kind::Eof, line_, {}});
    return true;
  }

  // These two are meaningful after Run has returned false. ParseTree turns them into the final
  // message, together with the template's name.
  std::string err_;
  int errLine_ = 0;

 private:
  // The one place where line_ grows. Code that adds to pos_ directly must know that it crosses no
  // newline, as with the two-character delimiters.
  void Advance(size_t to) {
    for (size_t i = pos_; i < to; ++i) {
      if (s_[i] == '\n') ++line_;
    }
    pos_ = to;
  }
  // Returns false so that callers can write "return Fail(...)". The line reported is the one
  // lexing had reached, which for an unclosed comment or raw string is the line before its
  // content, since pos_ has not moved into it.
  bool Fail(std::string msg) {
    err_ = std::move(msg);
    errLine_ = line_;
    return false;
  }
  bool At(std::string_view prefix) const { return s_.substr(pos_).starts_with(prefix); }
  // " -}}" with any white space in front of the dash.
  bool AtRightTrim() const { return pos_ + 3 < s_.size() && IsSpace(s_[pos_]) && s_.substr(pos_ + 1, 3) == "-}}"; }

  // Expects pos_ just after the opening delimiter and leaves it just after the closing one. A
  // comment yields no tokens at all; any other action yields Left, its content and Right.
  bool LexAction(std::vector<Token>& out, bool& trim_right) {
    // A comment stands alone between the delimiters.
    size_t p = pos_;
    while (p < s_.size() && IsSpace(s_[p])) ++p;
    if (s_.substr(p).starts_with("/*")) {
      size_t close = s_.find("*/", p + 2);
      if (close == std::string_view::npos) return Fail("unclosed comment");
      Advance(close + 2);
      if (AtRightTrim()) {
        trim_right = true;
        Advance(pos_ + 4);
        return true;
      }
      if (At("}}")) {
        pos_ += 2;
        return true;
      }
      return Fail("comment ends before closing delimiter");
    }
    Token left{Token::Kind::Left, line_, {}};
    // Taken after a trim dash has been skipped, so the source quoted in messages does not begin
    // with it.
    left.src_begin = pos_;
    out.push_back(left);
    while (true) {
      // Because an unclosed action fails here, the parser never meets Eof between a Left and its
      // Right.
      if (pos_ >= s_.size()) return Fail("unclosed action");
      char c = s_[pos_];
      // Has to come before white space is skipped, since the trim mark includes the space in front
      // of its dash. With several spaces, the loop drops them one by one until a single one is
      // left before "-}}".
      if (AtRightTrim()) {
        trim_right = true;
        // Four characters: the white space, the dash and two braces. Advance is used because that
        // white space may be a newline.
        Advance(pos_ + 4);
        out.push_back(Token{Token::Kind::Right, line_, {}});
        return true;
      }
      if (At("}}")) {
        pos_ += 2;
        out.push_back(Token{Token::Kind::Right, line_, {}});
        return true;
      }
      if (IsSpace(c)) {
        Advance(pos_ + 1);
        continue;
      }
      // Eof is a placeholder kind; each branch below either replaces it or fails.
      Token t{Token::Kind::Eof, line_, {}};
      size_t start = pos_;
      if (c == '(' || c == ')' || c == '|') {
        t.kind = c == '(' ? Token::Kind::LParen : c == ')' ? Token::Kind::RParen : Token::Kind::Bar;
        ++pos_;
      } else if (c == '"') {
        if (!LexQuoted(t)) return false;
      } else if (c == '`') {
        size_t close = s_.find('`', pos_ + 1);
        if (close == std::string_view::npos) return Fail("unterminated raw quoted string");
        t.kind = Token::Kind::String;
        // Raw strings take their content as it stands, backslashes included. They may span lines,
        // hence Advance for the step past the closing backquote.
        t.text = std::string(s_.substr(pos_ + 1, close - pos_ - 1));
        Advance(close + 1);
      } else if (c == '\'') {
        if (!LexChar(t)) return false;
      } else if (IsDigit(c) || ((c == '-' || c == '+') && pos_ + 1 < s_.size() && IsDigit(s_[pos_ + 1]))) {
        if (!LexNumber(t)) return false;
      } else if (c == '.') {
        if (pos_ + 1 < s_.size() && IsDigit(s_[pos_ + 1])) return Fail("floating-point numbers are not supported");
        t.kind = Token::Kind::Dot;
        // A dot with a letter behind it starts a path, otherwise it is the current value itself.
        if (pos_ + 1 < s_.size() && IsAlpha(s_[pos_ + 1])) {
          t.kind = Token::Kind::Field;
          LexPath();
        } else {
          ++pos_;
        }
        t.text = std::string(s_.substr(start, pos_ - start));
      } else if (c == '$') {
        ++pos_;
        // A bare $ or $.a names the root data. A name directly after the dollar sign would be a
        // variable, so the whole name is collected for the message.
        if (pos_ < s_.size() && IsAlnum(s_[pos_])) {
          size_t e = pos_;
          while (e < s_.size() && IsAlnum(s_[e])) ++e;
          return Fail(fmt::format("undefined variable \"{}\"", s_.substr(start, e - start)));
        }
        t.kind = Token::Kind::Root;
        if (pos_ + 1 < s_.size() && s_[pos_] == '.' && IsAlpha(s_[pos_ + 1])) LexPath();
        t.text = std::string(s_.substr(start, pos_ - start));
      } else if (IsAlpha(c)) {
        while (pos_ < s_.size() && IsAlnum(s_[pos_])) ++pos_;
        t.text = std::string(s_.substr(start, pos_ - start));
        t.kind = Token::Kind::Ident;
        // The whole word is compared, so "truely" stays an identifier.
        if (t.text == "true" || t.text == "false") {
          t.kind = Token::Kind::Bool;
          t.boolean = t.text == "true";
        } else if (t.text == "nil") {
          t.kind = Token::Kind::Nil;
        }
      } else if (c == ':' || c == '=') {
        return Fail("variables are not supported");
      } else {
        return Fail(fmt::format("unexpected {} in command", text::Quote(std::string_view(&s_[pos_], 1))));
      }
      out.push_back(std::move(t));
    }
  }

  // Reads ".a.b.c" from a '.' followed by a letter.
  void LexPath() {
    // Takes a dot only if a letter follows. From ".a.b." it reads ".a.b" and leaves the last dot
    // to become a token of its own.
    while (pos_ + 1 < s_.size() && s_[pos_] == '.' && IsAlpha(s_[pos_ + 1])) {
      ++pos_;
      while (pos_ < s_.size() && IsAlnum(s_[pos_])) ++pos_;
    }
  }

  // Reads one escape after a backslash at pos_ into out; rejects what is not
  // a valid escape.
  bool LexEscape(std::string& out, char quote) {
    ++pos_;
    if (pos_ >= s_.size()) return Fail("unterminated quoted string");
    char e = s_[pos_++];
    // Reads exactly n digits, since too few is an error: \x41 gives 0x41, but \x4 before a closing
    // quote gives nothing. Eight digits fill the 32 bits of v, so the shift loses none.
    auto hex = [&](int n) -> std::optional<uint32_t> {
      uint32_t v = 0;
      for (int i = 0; i < n; ++i) {
        if (pos_ >= s_.size()) return std::nullopt;
        char h = s_[pos_++];
        v <<= 4;
        if (IsDigit(h))
          v |= h - '0';
        else if (h >= 'a' && h <= 'f')
          v |= h - 'a' + 10;
        else if (h >= 'A' && h <= 'F')
          v |= h - 'A' + 10;
        else
          return std::nullopt;
      }
      return v;
    };
    switch (e) {
      case 'n':
        out += '\n';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 'a':
        out += '\a';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'v':
        out += '\v';
        return true;
      case '\\':
        out += '\\';
        return true;
      case 'x': {
        auto v = hex(2);
        if (!v) return Fail("invalid escape sequence in string");
        out += static_cast<char>(*v);
        return true;
      }
      case 'u':
      case 'U': {
        auto v = hex(e == 'u' ? 4 : 8);
        // Surrogates and values above 0x10FFFF are not Unicode scalar values and have no valid
        // UTF-8 form.
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return Fail("invalid escape sequence in string");
        AppendUTF8(out, *v);
        return true;
      }
      default:
        // Only the delimiter in use may be escaped: \" is accepted in a string but not in a
        // character constant, and \' the other way round.
        if (e == quote) {
          out += e;
          return true;
        }
        return Fail("invalid escape sequence in string");
    }
  }

  static void AppendUTF8(std::string& out, uint32_t r) { text::AppendRune(out, r); }

  bool LexQuoted(Token& t) {
    t.kind = Token::Kind::String;
    ++pos_;
    while (true) {
      // A quoted string must end on its own line; longer text needs backquotes. This also lets the
      // loop step pos_ without counting lines.
      if (pos_ >= s_.size() || s_[pos_] == '\n') return Fail("unterminated quoted string");
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        // LexEscape expects pos_ on the backslash and leaves it behind the escape, so the loop
        // goes on without a step of its own.
        if (!LexEscape(t.text, '"')) return false;
        continue;
      }
      t.text += c;
      ++pos_;
    }
  }

  // A character constant is a number: the code point.
  bool LexChar(Token& t) {
    ++pos_;
    std::string v;
    if (pos_ < s_.size() && s_[pos_] == '\\') {
      if (!LexEscape(v, '\'')) return false;
    } else if (pos_ < s_.size() && s_[pos_] != '\'' && s_[pos_] != '\n') {
      size_t size = 1;
      if (text::DecodeRune(s_, pos_, size) < 0) return Fail("invalid UTF-8 in character constant");
      v = std::string(s_.substr(pos_, size));
      pos_ += size;
    }
    // Exactly one character must stand between the quotes. '' arrives here with v empty, and 'ab'
    // with pos_ on the b, so both are refused.
    if (v.empty() || pos_ >= s_.size() || s_[pos_] != '\'') return Fail("unterminated character constant");
    ++pos_;
    size_t size = 1;
    int32_t r = static_cast<unsigned char>(v[0]) < 0x80 ? v[0] : text::DecodeRune(v, 0, size);
    if (v.size() != size) r = static_cast<unsigned char>(v[0]);  // a \x escape above 0x7F
    t.kind = Token::Kind::Number;
    t.number = r;
    return true;
  }

  // Reads an integer with an optional sign and base prefix. For -0x1F the sign sets neg and i = 1,
  // the prefix sets base 16 and i = 3, and "1F" gives 31, stored as -31. With a bare leading zero
  // the base is 8, so 017 is 15.
  bool LexNumber(Token& t) {
    size_t start = pos_;
    if (s_[pos_] == '-' || s_[pos_] == '+') ++pos_;
    while (pos_ < s_.size() && (IsAlnum(s_[pos_]) || s_[pos_] == '.')) ++pos_;
    // The run of letters, digits, underscores and dots is taken as one token, so 12ab is refused
    // as a whole and quoted in full, not split into 12 and ab.
    std::string num(s_.substr(start, pos_ - start));
    std::string digits;
    // Underscores are separators without effect: 1_000 is read as 1000.
    for (char c : num) {
      if (c != '_') digits += c;
    }
    bool neg = false;
    size_t i = 0;
    if (digits[0] == '-' || digits[0] == '+') neg = digits[0] == '-', i = 1;
    int base = 10;
    // Needs a character after the zero, so a plain 0 stays decimal and does not become an empty
    // octal number.
    if (digits.size() > i + 1 && digits[i] == '0') {
      char b = digits[i + 1];
      if (b == 'x' || b == 'X')
        base = 16, i += 2;
      else if (b == 'o' || b == 'O')
        base = 8, i += 2;
      else if (b == 'b' || b == 'B')
        base = 2, i += 2;
      else
        base = 8, i += 1;
    }
    // Checked for base 10 alone because e is a digit in hexadecimal: 0x1e is 30.
    if (base == 10 && digits.find_first_of(".eE") != std::string::npos)
      return Fail("floating-point numbers are not supported");
    // The magnitude is parsed unsigned and the sign applied afterwards. That way
    // -9223372036854775808 can be read, although its magnitude does not fit in int64_t.
    uint64_t u = 0;
    const char* first = digits.data() + i;
    const char* last = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(first, last, u, base);
    // Refuses a prefix without digits (0x), a digit outside the base (08 stops at the 8) and a
    // magnitude beyond the range, which is one larger for negative numbers.
    if (first == last || ec != std::errc() || ptr != last || u > (neg ? 0x8000000000000000ULL : 0x7FFFFFFFFFFFFFFFULL))
      return Fail(fmt::format("bad number syntax: \"{}\"", num));
    t.kind = Token::Kind::Number;
    // Unsigned negation wraps around, so the smallest int64_t comes out right where negating a
    // signed value would overflow.
    t.number = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
    t.text = num;
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
};

// The argument counts include a value piped in from the command before.
struct FuncInfo {
  std::string_view name;
  Func func;
  int min_args;
  int max_args;  // -1: no limit
};

// Names and arities for both LookupFunc and CheckArity. A new entry also needs a case in
// EvalCommand in template.cpp, which otherwise answers "unknown function" when the template runs.
constexpr FuncInfo kFuncs[] = {
    {"not", Func::Not, 1, 1}, {"and", Func::And, 1, -1}, {"or", Func::Or, 1, -1},       {"eq", Func::Eq, 2, -1},
    {"ne", Func::Ne, 2, 2},   {"lt", Func::Lt, 2, 2},    {"le", Func::Le, 2, 2},        {"gt", Func::Gt, 2, 2},
    {"ge", Func::Ge, 2, 2},   {"len", Func::Len, 1, 1},  {"index", Func::Index, 1, -1},
};

// Returns null for an unknown name, which ParseOperand reports as an undefined function.
const FuncInfo* LookupFunc(std::string_view name) {
  for (const auto& f : kFuncs) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Reserved words, whether or not they are implemented. ParseList handles if, with, range, else and
// end and answers the others with "is not supported"; ParseOperand refuses them all as operands.
bool IsKeyword(std::string_view s) {
  return s == "if" || s == "else" || s == "end" || s == "range" || s == "with" || s == "define" || s == "template" ||
         s == "block" || s == "break" || s == "continue";
}

// A recursive-descent parser with one token of lookahead. ParseList and ParseControl call each
// other for nested blocks, ParsePipe and ParseOperand for parentheses. Each returns false once
// err_ is set, and callers pass that straight up.
class Parser {
 public:
  Parser(std::string_view name, std::string_view text, std::vector<Token> toks)
      : name_(name), text_(text), toks_(std::move(toks)) {}

  Result<NodeList> Run() {
    NodeList root;
    Term term;
    if (!ParseList(root, 0, term)) return std::unexpected(*err_);
    // The outermost list may end only with the text; an end or else here has no block to belong
    // to.
    if (term != Term::Eof) {
      Fail(term == Term::End ? "unexpected {{end}}" : "unexpected {{else}}", termLine_);
      return std::unexpected(*err_);
    }
    return root;
  }

 private:
  // What ended a list. ParseList returns it so that its caller can decide whether that ending is
  // allowed there.
  enum class Term : uint8_t { Eof, End, Else, ElseIf, ElseWith };

  const Token& Peek() const { return toks_[pos_]; }
  // Never moves past the final Eof, so Peek stays valid however often this is called.
  const Token& Next() { return toks_[pos_ < toks_.size() - 1 ? pos_++ : pos_]; }

  bool Fail(std::string_view msg, int line) {
    // The first error is kept, so a caller that fails as a consequence can't overwrite the more
    // exact message from deeper down.
    if (!err_) err_ = Errorf("template: {}:{}: {}", name_, line, msg);
    return false;
  }

  // The source text of the action that starts at the Left token `left`.
  std::string ActionSource(const Token& left) const {
    // For {{- .A -}} the source begins after the first dash, the slice is " .A -", and the two
    // trims leave ".A" for messages.
    size_t end = text_.find("}}", left.src_begin);
    std::string_view src = text_.substr(left.src_begin, end == std::string_view::npos ? 0 : end - left.src_begin);
    while (!src.empty() && IsSpace(src.front())) src.remove_prefix(1);
    while (!src.empty() && (IsSpace(src.back()) || src.back() == '-')) src.remove_suffix(1);
    return std::string(src);
  }

  // Parses nodes until the text ends or an end or else appears. For end and plain else the closing
  // braces are consumed too; for "else if" and "else with" it stops right after the second
  // keyword, with the condition still unread.
  bool ParseList(NodeList& out, int depth, Term& term) {
    while (true) {
      const Token& t = Next();
      switch (t.kind) {
        case Token::Kind::Eof:
          term = Term::Eof;
          termLine_ = t.line;
          return true;
        case Token::Kind::Text:
          if (!out.empty() && out.back().kind == Node::Kind::Text) {
            out.back().text += t.text;
          } else {
            Node n;
            n.kind = Node::Kind::Text;
            n.line = t.line;
            n.text = t.text;
            out.push_back(std::move(n));
          }
          break;
        case Token::Kind::Left: {
          const Token& left = t;
          const Token& k = Peek();
          if (k.kind == Token::Kind::Ident && IsKeyword(k.text)) {
            std::string kw = k.text;
            Next();
            if (kw == "end" || kw == "else") {
              termLine_ = left.line;
              // Kept as a whole token, not just its line, since "else if" needs it as the start of
              // the nested block.
              termLeft_ = left;
              if (kw == "end") {
                term = Term::End;
              } else if (Peek().kind == Token::Kind::Ident && (Peek().text == "if" || Peek().text == "with")) {
                term = Peek().text == "if" ? Term::ElseIf : Term::ElseWith;
                Next();
                return true;  // the caller parses the rest of the action
              } else {
                term = Term::Else;
              }
              // Nothing may follow the keyword, so {{end x}} fails. In the format string the
              // doubled braces print as single ones, giving {{end}}.
              if (Next().kind != Token::Kind::Right)
                return Fail(fmt::format("unexpected token in {{{{{}}}}}", kw), left.line);
              return true;
            }
            Node::Kind kind;
            if (kw == "if")
              kind = Node::Kind::If;
            else if (kw == "with")
              kind = Node::Kind::With;
            else if (kw == "range")
              kind = Node::Kind::Range;
            else
              return Fail(fmt::format("{{{{{}}}}} is not supported", kw), left.line);
            Node n;
            if (!ParseControl(n, kind, kw, left, depth + 1)) return false;
            out.push_back(std::move(n));
            break;
          }
          Node n;
          n.kind = Node::Kind::Action;
          n.line = left.line;
          n.text = ActionSource(left);
          if (!ParsePipe(n.pipe, "command", depth)) return false;
          // ParsePipe stops before "}}" or ")", and the lexer has made sure that the action is
          // closed, so what is left here is a ")" without its partner.
          if (Next().kind != Token::Kind::Right) return Fail("unexpected \")\" in command", left.line);
          out.push_back(std::move(n));
          break;
        }
        default:
          return Fail("unexpected token", t.line);
      }
    }
  }

  // Parses "{{if pipe}} body [{{else}} body] {{end}}" after the keyword.
  bool ParseControl(Node& n, Node::Kind kind, std::string_view kw, const Token& left, int depth) {
    // Bounds the recursion, and with it the stack. Blocks and parentheses count against the same
    // limit, as the block's depth is handed on to ParsePipe.
    if (depth > kMaxDepth) return Fail("template nesting too deep", left.line);
    n.kind = kind;
    n.line = left.line;
    n.text = ActionSource(left);
    if (!ParsePipe(n.pipe, kw, depth)) return false;
    if (Next().kind != Token::Kind::Right) return Fail(fmt::format("unexpected \")\" in {}", kw), left.line);
    Term term;
    if (!ParseList(n.body, depth, term)) return false;
    switch (term) {
      case Term::Eof:
        return Fail("unexpected EOF", termLine_);
      case Term::End:
        return true;
      case Term::Else: {
        Term term2;
        if (!ParseList(n.else_body, depth, term2)) return false;
        if (term2 == Term::Eof) return Fail("unexpected EOF", termLine_);
        // A second else is refused in every form, including "else if" after a plain else.
        if (term2 != Term::End) return Fail("expected {{end}}; found {{else}}", termLine_);
        return true;
      }
      case Term::ElseIf:
      case Term::ElseWith: {
        // {{else if x}} is an {{if x}} nested in the else branch that shares this {{end}}.
        Node inner;
        // A copy, because the nested ParseControl takes it by reference while its own ParseList
        // calls write to termLeft_.
        Token at = termLeft_;
        bool is_if = term == Term::ElseIf;
        // Each further "else if" nests one level deeper, so a long chain counts towards kMaxDepth.
        // The inner call consumes the shared {{end}}, which is why no other is looked for
        // afterwards.
        if (!ParseControl(inner, is_if ? Node::Kind::If : Node::Kind::With, is_if ? "if" : "with", at, depth + 1))
          return false;
        n.else_body.push_back(std::move(inner));
        return true;
      }
    }
    return true;
  }

  // Parses commands separated by '|' up to (not including) "}}" or ")".
  bool ParsePipe(Pipe& pipe, std::string_view what, int depth) {
    int line = Peek().line;
    while (true) {
      Command cmd;
      while (true) {
        const Token& t = Peek();
        // The closing token is left for the caller, which knows whether it must be "}}" or ")".
        if (t.kind == Token::Kind::Right || t.kind == Token::Kind::RParen || t.kind == Token::Kind::Bar ||
            t.kind == Token::Kind::Eof)
          break;
        Arg a;
        // The first operand of a command is the one place where a function name takes the operands
        // after it as arguments.
        if (!ParseOperand(a, cmd.args.empty(), depth)) return false;
        cmd.args.push_back(std::move(a));
      }
      if (cmd.args.empty()) {
        // Tells an empty pipeline from a broken one: {{}} is a missing value, while {{| len}} and
        // {{.A |}} miss a command beside the bar.
        if (pipe.cmds.empty() && Peek().kind != Token::Kind::Bar)
          return Fail(fmt::format("missing value for {}", what), line);
        return Fail("missing command in pipeline", line);
      }
      bool piped = !pipe.cmds.empty();
      if (!CheckCommand(cmd, piped, line)) return false;
      pipe.cmds.push_back(std::move(cmd));
      if (Peek().kind != Token::Kind::Bar) return true;
      Next();
    }
  }

  bool CheckCommand(const Command& cmd, bool piped, int line) {
    const Arg& first = cmd.args[0];
    if (first.kind != Arg::Kind::Func) {
      // Only functions take input, so both {{.A .B}} and {{.A | .B}} are refused.
      if (cmd.args.size() > 1 || piped) return Fail("can't give argument to non-function", line);
      return true;
    }
    // The function's own name is not counted, a piped value is. In {{.A | eq 1}} that is 2 - 1 + 1
    // = 2, which eq accepts.
    return CheckArity(first.func, static_cast<int>(cmd.args.size()) - 1 + (piped ? 1 : 0), line);
  }

  bool CheckArity(Func f, int got, int line) {
    for (const auto& info : kFuncs) {
      if (info.func != f) continue;
      if (got < info.min_args || (info.max_args >= 0 && got > info.max_args)) {
        std::string want = info.max_args == info.min_args ? std::to_string(info.min_args)
                           : info.max_args < 0            ? fmt::format("at least {}", info.min_args)
                                                          : fmt::format("{} to {}", info.min_args, info.max_args);
        return Fail(fmt::format("wrong number of args for {}: want {} got {}", info.name, want, got), line);
      }
      return true;
    }
    return true;
  }

  bool ParseOperand(Arg& a, bool first, int depth) {
    const Token& t = Next();
    switch (t.kind) {
      case Token::Kind::Dot:
        a.kind = Arg::Kind::Dot;
        return true;
      case Token::Kind::Field:
      case Token::Kind::Root: {
        a.kind = t.kind == Token::Kind::Field ? Arg::Kind::Field : Arg::Kind::Root;
        std::string_view p = t.text;
        if (!p.empty() && p[0] == '$') p.remove_prefix(1);
        // Splits the path at its dots. From ".a.b" the first pass stores "a" and leaves ".b", the
        // second stores "b" and ends. A bare $ leaves nothing to split, and an empty path means
        // the root itself.
        while (!p.empty()) {
          p.remove_prefix(1);  // the dot
          size_t e = p.find('.');
          a.path.emplace_back(p.substr(0, e));
          p = e == std::string_view::npos ? std::string_view() : p.substr(e);
        }
        return true;
      }
      case Token::Kind::String:
        a.kind = Arg::Kind::Literal;
        a.literal = Value(t.text);
        return true;
      case Token::Kind::Number:
        a.kind = Arg::Kind::Literal;
        a.literal = Value(t.number);
        return true;
      case Token::Kind::Bool:
        a.kind = Arg::Kind::Literal;
        a.literal = Value(t.boolean);
        return true;
      case Token::Kind::Nil:
        // nil may be an argument, as in {{eq .A nil}}, but not the head of a command. Its literal
        // stays default-constructed, which is the absent value.
        if (first) return Fail("nil is not a command", t.line);
        a.kind = Arg::Kind::Literal;
        return true;
      case Token::Kind::LParen: {
        if (depth + 1 > kMaxDepth) return Fail("template nesting too deep", t.line);
        a.kind = Arg::Kind::Sub;
        a.sub = std::make_unique<Pipe>();
        if (!ParsePipe(*a.sub, "parenthesized pipeline", depth + 1)) return false;
        if (Next().kind != Token::Kind::RParen) return Fail("unclosed left paren", t.line);
        return true;
      }
      case Token::Kind::Ident: {
        if (IsKeyword(t.text)) return Fail(fmt::format("unexpected <{}> in command", t.text), t.line);
        const FuncInfo* f = LookupFunc(t.text);
        if (f == nullptr) return Fail(fmt::format("function \"{}\" not defined", t.text), t.line);
        if (first) {
          a.kind = Arg::Kind::Func;
          a.func = f->func;
          return true;
        }
        // A function named as an argument is called without arguments.
        if (!CheckArity(f->func, 0, t.line)) return false;
        a.kind = Arg::Kind::Sub;
        a.sub = std::make_unique<Pipe>();
        Arg call;
        call.kind = Arg::Kind::Func;
        call.func = f->func;
        Command cmd;
        cmd.args.push_back(std::move(call));
        a.sub->cmds.push_back(std::move(cmd));
        return true;
      }
      case Token::Kind::Eof:
        return Fail("unclosed action", t.line);
      default:
        return Fail(fmt::format("unexpected {} in operand", TokenName(t)), t.line);
    }
  }

  static std::string TokenName(const Token& t) {
    switch (t.kind) {
      case Token::Kind::RParen:
        return "\")\"";
      case Token::Kind::Bar:
        return "\"|\"";
      case Token::Kind::Right:
        return "\"}}\"";
      default:
        return "token";
    }
  }

  std::string_view name_;
  std::string_view text_;
  std::vector<Token> toks_;
  size_t pos_ = 0;
  int termLine_ = 0;
  Token termLeft_;  // the {{else}} that ended the last list
  // Set by the first failure and read by Run; the parse methods themselves just return false.
  std::optional<Error> err_;
};

}  // namespace

// Lexes the whole text before parsing, so a lexical error anywhere is reported ahead of a syntax
// error on an earlier line.
Result<NodeList> ParseTree(std::string_view name, std::string_view text) {
  Lexer lex(text);
  std::vector<Token> toks;
  if (!lex.Run(toks)) return Fail("template: {}:{}: {}", name, lex.errLine_, lex.err_);
  return Parser(name, text, std::move(toks)).Run();
}

}  // namespace lantora::platform::htmltemplate::detail
