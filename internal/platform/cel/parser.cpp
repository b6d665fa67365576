/*
 * Turns expression text into an Expr tree, or into one error message that shows the failing lines
 * with a caret. Parse checks the size limit, then runs a Parser that pulls tokens from a Lexer one
 * at a time, each precedence level calling the next tighter one. Calls with macro names are
 * rewritten into comprehension nodes as soon as their arguments are parsed. Errors are collected
 * rather than thrown, and the parser carries on with placeholder nodes. Those do no harm, because
 * Parse drops the whole tree when at least one error was recorded.
 */
#include "internal/platform/cel/parser.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "internal/platform/text/quote.h"

namespace lantora::platform::cel {

// ---------------------------------------------------------------- source

void Source::Location(int32_t offset, int& line, int& column) const {
  line = 1;
  column = 1;
  size_t end = std::min<size_t>(std::max<int32_t>(offset, 0), text_.size());
  for (size_t i = 0; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(text_[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      // UTF-8 continuation bytes (10xxxxxx) are not counted, so columns are code points. After a
      // two-byte letter at the start of a line, offset 2 is column 2, not 3.
      ++column;
    }
  }
}

std::string Source::Describe(int32_t offset, std::string_view message) const {
  int line, column;
  Location(offset, line, column);
  std::string out = fmt::format("ERROR: <input>:{}:{}: {}", line, column, message);
  size_t start = 0;
  // Location counted line - 1 newlines in the same text, so each find here succeeds and start
  // lands on the first byte of the wanted line.
  for (int l = 1; l < line; ++l) start = text_.find('\n', start) + 1;
  size_t stop = text_.find('\n', start);
  // The last line has no newline after it, so stop is npos and the view runs to the end of the
  // text.
  std::string_view src =
      std::string_view(text_).substr(start, stop == std::string::npos ? std::string::npos : stop - start);
  if (src.size() > 200) return out;  // a caret under a huge line helps nobody
  out += "\n | ";
  out += src;
  out += "\n | ";
  // One dot stands for each code point before the error: column 4 gives "...^".
  for (int i = 1; i < column; ++i) out += '.';
  out += '^';
  return out;
}

namespace {

// ---------------------------------------------------------------- lexer

enum class Tok {
  // TokenText indexes its name table by these values, so the order here and the order there must
  // change together. A kind added in the middle shifts every later name.
  Eof,
  Error,
  Ident,
  Int,
  Uint,
  Double,
  String,
  Bytes,
  True,
  False,
  Null,
  In,
  LParen,
  RParen,
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  Dot,
  Comma,
  Colon,
  Question,
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  Not,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  And,
  Or,
  QuotedIdent,  // `a-b.c`: a field name in backticks
};

// offset is the byte position of the token's first character, a string prefix included. text is
// filled only for the kinds that need it and stays empty for operators and brackets.
struct Token {
  Tok kind = Tok::Eof;
  int32_t offset = 0;
  std::string text;  // identifier, decoded string/bytes, number digits, error message
};

// Words that lex as plain identifiers but may not start an expression. Only ParsePrimary looks
// here, so they remain usable after a dot and as struct field names: a.package parses, package
// alone does not. true, false, null and in are missing because the lexer gives them their own
// kinds.
const std::set<std::string, std::less<>>& Reserved() {
  static const std::set<std::string, std::less<>> words = {
      "as",  "break", "const",   "continue",  "else",   "for", "function", "if",   "import",
      "let", "loop",  "package", "namespace", "return", "var", "void",     "while"};
  return words;
}

// Returns -1 for a character that is no hex digit, which callers use both as the end test and as
// the error test.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits the text into tokens on demand. pos_ is the first byte not yet consumed, and each call of
// Next starts there. Failures come back as Tok::Error tokens with the message in text.
class Lexer {
 public:
  // Only a view is kept, so the text must outlive the lexer.
  explicit Lexer(std::string_view s) : s_(s) {}

  Token Next() {
    SkipSpace();
    Token t;
    t.offset = static_cast<int32_t>(pos_);
    // The default kind is Eof, so the end of input needs no further setup and repeated calls keep
    // returning it.
    if (pos_ >= s_.size()) return t;
    char c = s_[pos_];
    auto single = [&](Tok k, size_t n = 1) {
      t.kind = k;
      pos_ += n;
      return t;
    };
    // Yields a zero byte past the end, so the lookahead tests below need no bounds checks of their
    // own.
    auto peek = [&](size_t i) { return pos_ + i < s_.size() ? s_[pos_ + i] : '\0'; };
    switch (c) {
      case '(':
        return single(Tok::LParen);
      case ')':
        return single(Tok::RParen);
      case '[':
        return single(Tok::LBracket);
      case ']':
        return single(Tok::RBracket);
      case '{':
        return single(Tok::LBrace);
      case '}':
        return single(Tok::RBrace);
      case ',':
        return single(Tok::Comma);
      case ':':
        return single(Tok::Colon);
      case '?':
        return single(Tok::Question);
      case '+':
        return single(Tok::Plus);
      case '-':
        return single(Tok::Minus);
      case '*':
        return single(Tok::Star);
      case '/':
        return single(Tok::Slash);
      case '%':
        return single(Tok::Percent);
      case '!':
        return peek(1) == '=' ? single(Tok::Ne, 2) : single(Tok::Not);
      case '=':
        if (peek(1) == '=') return single(Tok::Eq, 2);
        // A lone =, & or | is no operator. It leaves the switch, matches none of the later tests
        // and ends up in the recognition error at the bottom.
        break;
      case '<':
        return peek(1) == '=' ? single(Tok::Le, 2) : single(Tok::Lt);
      case '>':
        return peek(1) == '=' ? single(Tok::Ge, 2) : single(Tok::Gt);
      case '&':
        if (peek(1) == '&') return single(Tok::And, 2);
        break;
      case '|':
        if (peek(1) == '|') return single(Tok::Or, 2);
        break;
      case '.':
        // A dot directly before a digit starts a number, so .5 is one double token and not a dot
        // followed by 5.
        if (peek(1) >= '0' && peek(1) <= '9') return Number();
        return single(Tok::Dot);
      default:
        break;
    }
    if (c >= '0' && c <= '9') return Number();
    if (c == '`') return QuotedIdent();
    if (c == '"' || c == '\'') return StringLit(false, false);
    // The string prefixes must be tested before identifiers, since r and b can also start a name.
    // Only a quote right after the prefix makes it a literal: b"x" is bytes, while b + 1 begins
    // with an identifier. The token start is passed on so that errors point at the prefix.
    if ((c == 'r' || c == 'R') && (peek(1) == '"' || peek(1) == '\'')) {
      ++pos_;
      return StringLit(true, false, t.offset);
    }
    if ((c == 'b' || c == 'B') && (peek(1) == '"' || peek(1) == '\'')) {
      ++pos_;
      return StringLit(false, true, t.offset);
    }
    if ((c == 'b' || c == 'B') && (peek(1) == 'r' || peek(1) == 'R') && (peek(2) == '"' || peek(2) == '\'')) {
      pos_ += 2;
      return StringLit(true, true, t.offset);
    }
    if ((c == 'r' || c == 'R') && (peek(1) == 'b' || peek(1) == 'B') && (peek(2) == '"' || peek(2) == '\'')) {
      pos_ += 2;
      return StringLit(true, true, t.offset);
    }
    if (c == '_' || std::isalpha(static_cast<unsigned char>(c))) {
      // The whole word is read before it is compared with the keywords, so index or nullable stay
      // identifiers.
      size_t start = pos_;
      while (pos_ < s_.size() && (s_[pos_] == '_' || std::isalnum(static_cast<unsigned char>(s_[pos_])))) ++pos_;
      t.text = std::string(s_.substr(start, pos_ - start));
      if (t.text == "true") {
        t.kind = Tok::True;
      } else if (t.text == "false") {
        t.kind = Tok::False;
      } else if (t.text == "null") {
        t.kind = Tok::Null;
      } else if (t.text == "in") {
        t.kind = Tok::In;
      } else {
        t.kind = Tok::Ident;
      }
      return t;
    }
    size_t size = 1;
    int32_t cp = text::DecodeRune(s_, pos_, size);
    t.kind = Tok::Error;
    t.text = cp < 0 ? "invalid UTF-8 in input"
                    : fmt::format("Syntax error: token recognition error at: '{}'", s_.substr(pos_, size));
    pos_ += size;
    return t;
  }

 private:
  // A comment runs from // up to the newline, which the next round then skips as white space. A
  // single slash is left for the division operator.
  void SkipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  Token Number() {
    Token t;
    t.offset = static_cast<int32_t>(pos_);
    size_t start = pos_;
    auto digits = [&] {
      size_t b = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ > b;
    };
    // Hex text keeps its 0x prefix, which NumberConst uses to pick the base. 0x with no digit
    // after it is an error rather than a 0 followed by a name.
    if (s_[pos_] == '0' && pos_ + 1 < s_.size() && (s_[pos_ + 1] == 'x' || s_[pos_ + 1] == 'X')) {
      pos_ += 2;
      size_t b = pos_;
      while (pos_ < s_.size() && HexVal(s_[pos_]) >= 0) ++pos_;
      if (pos_ == b) return Error(t.offset, "Syntax error: invalid hexadecimal literal");
      t.text = std::string(s_.substr(start, pos_ - start));
      t.kind = Tok::Int;
    } else {
      bool is_double = false;
      digits();
      // The dot belongs to the number only when a digit follows, so 1.5 is a double while in
      // 1.size() the token is just 1 and the dot starts a member call. For .5 the digit run before
      // the dot is empty, which is fine.
      if (pos_ + 1 < s_.size() && s_[pos_] == '.' && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
        ++pos_;
        digits();
        is_double = true;
      }
      if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
        // An e without digits is no exponent, so the position goes back: 1e5 is a double, while
        // 1ex gives the int 1 and then the identifier ex.
        size_t save = pos_;
        ++pos_;
        if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
        if (digits()) {
          is_double = true;
        } else {
          pos_ = save;
        }
      }
      t.text = std::string(s_.substr(start, pos_ - start));
      t.kind = is_double ? Tok::Double : Tok::Int;
    }
    // The u suffix is consumed but not stored in text, so 12u has the text 12 and NumberConst can
    // convert it directly. Doubles take no suffix.
    if (t.kind == Tok::Int && pos_ < s_.size() && (s_[pos_] == 'u' || s_[pos_] == 'U')) {
      ++pos_;
      t.kind = Tok::Uint;
    }
    return t;
  }

  // A field name in backticks, for names that are no identifiers
  // (`content-type`, `https://example.com/roles`): letters, digits, the
  // characters _ . - / : and spaces; never empty.
  Token QuotedIdent() {
    Token t;
    t.offset = static_cast<int32_t>(pos_);
    // start is the first byte after the opening backtick, so pos_ == start below means an empty
    // name. The closing backtick is consumed only on success.
    size_t start = ++pos_;
    auto allowed = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == '/' || c == ':' ||
             c == ' ';
    };
    while (pos_ < s_.size() && allowed(s_[pos_])) ++pos_;
    if (pos_ >= s_.size() || s_[pos_] != '`' || pos_ == start) {
      return Error(t.offset,
                   "Syntax error: invalid quoted field name (letters, digits, '_', '.', '-', '/', ':' and "
                   "spaces between backticks)");
    }
    t.text = std::string(s_.substr(start, pos_ - start));
    t.kind = Tok::QuotedIdent;
    ++pos_;
    return t;
  }

  Token Error(int32_t offset, std::string msg) {
    Token t;
    t.kind = Tok::Error;
    t.offset = offset;
    t.text = std::move(msg);
    return t;
  }

  // StringLit reads a quoted literal at pos_ (the prefix already consumed).
  Token StringLit(bool raw, bool bytes, int32_t start = -1) {
    Token t;
    t.offset = start >= 0 ? start : static_cast<int32_t>(pos_);
    t.kind = bytes ? Tok::Bytes : Tok::String;
    char q = s_[pos_];
    // Three equal quotes open a triple-quoted literal, and two alone are an empty string: in "" +
    // x the third character is no quote, so only one is consumed and the next ends the literal.
    bool triple = pos_ + 2 < s_.size() && s_[pos_ + 1] == q && s_[pos_ + 2] == q;
    pos_ += triple ? 3 : 1;
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) return Error(t.offset, "Syntax error: unterminated string literal");
      char c = s_[pos_];
      if (triple) {
        // The first run of three quotes closes the literal, while one or two quotes inside it are
        // content. Newlines are allowed here, unlike in the single-quoted form.
        if (c == q && pos_ + 2 < s_.size() && s_[pos_ + 1] == q && s_[pos_ + 2] == q) {
          pos_ += 3;
          break;
        }
      } else {
        if (c == q) {
          ++pos_;
          break;
        }
        if (c == '\n' || c == '\r') return Error(t.offset, "Syntax error: newline in string literal");
      }
      // In raw literals a backslash is an ordinary character, so it also cannot protect a quote:
      // the quote after it ends the literal.
      if (c == '\\' && !raw) {
        int32_t esc_at = static_cast<int32_t>(pos_);
        if (auto err = Escape(out, bytes); !err.empty()) return Error(esc_at, err);
        continue;
      }
      // Characters are copied whole after the UTF-8 check, so unescaped text in a bytes literal
      // contributes its UTF-8 bytes.
      size_t size = 1;
      int32_t cp = text::DecodeRune(s_, pos_, size);
      if (cp < 0) return Error(static_cast<int32_t>(pos_), "Syntax error: invalid UTF-8 in string literal");
      out.append(s_.substr(pos_, size));
      pos_ += size;
    }
    t.text = std::move(out);
    return t;
  }

  // Decodes one escape at pos_, appends the result to out and returns an empty string, or returns
  // the message on failure. StringLit reports that message at the backslash, not at the start of
  // the literal.
  std::string Escape(std::string& out, bool bytes) {
    ++pos_;  // backslash
    if (pos_ >= s_.size()) return "Syntax error: invalid escape sequence";
    char c = s_[pos_++];
    switch (c) {
      case 'a':
        out += '\a';
        return {};
      case 'b':
        out += '\b';
        return {};
      case 'f':
        out += '\f';
        return {};
      case 'n':
        out += '\n';
        return {};
      case 'r':
        out += '\r';
        return {};
      case 't':
        out += '\t';
        return {};
      case 'v':
        out += '\v';
        return {};
      case '\\':
      case '?':
      case '"':
      case '\'':
      case '`':
        out += c;
        return {};
      default:
        break;
    }
    // Reads exactly n hex digits. Fewer is a failure, and further digits are plain text: "\x414"
    // is the letter A followed by 4.
    auto hex = [&](int n, uint32_t& v) {
      v = 0;
      for (int i = 0; i < n; ++i) {
        if (pos_ >= s_.size() || HexVal(s_[pos_]) < 0) return false;
        v = v * 16 + HexVal(s_[pos_++]);
      }
      return true;
    };
    uint32_t v = 0;
    if (c == 'x' || c == 'X') {
      if (!hex(2, v)) return "Syntax error: invalid hexadecimal escape";
      // In bytes the value is one raw byte, in a string it is a code point: b"\xff" holds the
      // single byte 255, while "\xff" appends the character U+00FF. The octal branch below makes
      // the same distinction.
      if (bytes) {
        out += static_cast<char>(v);
      } else {
        text::AppendRune(out, v);
      }
      return {};
    }
    if (c == 'u' || c == 'U') {
      if (!hex(c == 'u' ? 4 : 8, v)) return "Syntax error: invalid unicode escape";
      // Surrogates and values above U+10FFFF are no Unicode characters and have no valid UTF-8
      // form, so they are refused before AppendRune.
      if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return "Syntax error: invalid unicode code point";
      text::AppendRune(out, v);
      return {};
    }
    // A first digit of at most 3 keeps three octal digits within a byte: \377 is 255. All three
    // are required, so \101 is 1*64 + 0*8 + 1 = 65, the letter A, and \0 alone is an error.
    if (c >= '0' && c <= '3') {
      v = c - '0';
      for (int i = 0; i < 2; ++i) {
        if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '7') return "Syntax error: invalid octal escape";
        v = v * 8 + (s_[pos_++] - '0');
      }
      if (bytes) {
        out += static_cast<char>(v);
      } else {
        text::AppendRune(out, v);
      }
      return {};
    }
    return "Syntax error: invalid escape sequence";
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------- parser

class Parser {
 public:
  // The first token is loaded here, so tok_ is valid before a parse method runs. Both the text and
  // opts are only referred to and must outlive the parser.
  Parser(std::string_view text, const ParseOptions& opts) : lex_(text), opts_(opts) { Advance(); }

  std::unique_ptr<Expr> ParseAll() {
    auto e = ParseExpr();
    // One expression must use up all the input: for 1 2 the tree is complete after 1 and the 2 is
    // reported. After an earlier error the leftover tokens mean little, so they are not reported.
    if (tok_.kind != Tok::Eof && errors_.empty()) {
      Fail(tok_.offset, fmt::format("Syntax error: extraneous input '{}'", TokenText(tok_)));
    }
    return e;
  }

  // Offset and message of each error in the order found. Many syntax checks test for empty()
  // first, so that one mistake does not set off a chain of follow-up messages.
  std::vector<std::pair<int32_t, std::string>> errors_;
  // Next free node id, starting at 1. Ids are unique within a tree but can have gaps, because
  // macro expansion drops the nodes that named its variables.
  int64_t nextId_ = 1;

 private:
  using P = std::unique_ptr<Expr>;

  // Moves to the next token. tok_ is the single token of lookahead: the first one not yet
  // consumed. A lexer error is recorded and then shown to the parser as the end of input, which
  // ends every loop and keeps tokens behind the damage from being read.
  void Advance() {
    tok_ = lex_.Next();
    if (tok_.kind == Tok::Error) {
      Fail(tok_.offset, tok_.text);
      tok_.kind = Tok::Eof;
    }
  }

  static std::string TokenText(const Token& t) {
    switch (t.kind) {
      case Tok::Eof:
        return "<EOF>";
      case Tok::Ident:
      case Tok::Int:
      case Tok::Double:
        return t.text;
      case Tok::Uint:
        return t.text + "u";
      case Tok::String:
      case Tok::Bytes:
        return "string literal";
      case Tok::QuotedIdent:
        return "`" + t.text + "`";
      default:
        break;
    }
    // Indexed by the Tok value. The empty entries are the kinds handled in the switch or without a
    // printable form. QuotedIdent, the last kind, has no entry because the switch has already
    // returned for it.
    static const char* names[] = {"",  "",  "",  "",  "",   "",   "",  "",   "true", "false", "null", "in",
                                  "(", ")", "[", "]", "{",  "}",  ".", ",",  ":",    "?",     "+",    "-",
                                  "*", "/", "%", "!", "==", "!=", "<", "<=", ">",    ">=",    "&&",   "||"};
    return names[static_cast<int>(t.kind)];
  }

  void Fail(int32_t offset, std::string msg) {
    // Keeps the first ten errors and drops the rest, which bounds the final message, since each
    // error there may repeat a whole source line.
    if (errors_.size() < 10) errors_.emplace_back(offset, std::move(msg));
  }

  // Consumes the token if it is the wanted kind. Otherwise nothing is consumed, and errors_ is not
  // empty on return even when this call added no message, so callers may give back a partial tree.
  bool Expect(Tok k) {
    if (tok_.kind == k) {
      Advance();
      return true;
    }
    if (errors_.empty()) {
      Token want;
      want.kind = k;
      Fail(tok_.offset,
           fmt::format("Syntax error: mismatched input '{}' expecting '{}'", TokenText(tok_), TokenText(want)));
    }
    return false;
  }

  // The one place where ids are given out. Nodes made by macros and by Clone come through here
  // too, which keeps the ids unique.
  P Node(ExprKind kind, int32_t offset) {
    auto e = std::make_unique<Expr>();
    e->id = nextId_++;
    e->kind = kind;
    e->offset = offset;
    return e;
  }

  // Operators are calls as well, under names such as _+_ with the operands in args. target is set
  // only for calls written as receiver.name(args).
  P Call(int32_t offset, std::string fn, std::vector<P> args, P target = nullptr) {
    auto e = Node(ExprKind::Call, offset);
    e->name = std::move(fn);
    e->args = std::move(args);
    e->target = std::move(target);
    return e;
  }
  P Binary(int32_t offset, std::string fn, P a, P b) {
    std::vector<P> args;
    args.push_back(std::move(a));
    args.push_back(std::move(b));
    return Call(offset, std::move(fn), std::move(args));
  }
  P Ident(int32_t offset, std::string name) {
    auto e = Node(ExprKind::Ident, offset);
    e->name = std::move(name);
    return e;
  }
  P Const(int32_t offset, Value v) {
    auto e = Node(ExprKind::Const, offset);
    e->constant = std::move(v);
    return e;
  }

  // Guards recursion: every nested expression passes through here. Past the
  // limit parsing stops (the token stream is cut off) and an error is kept.
  struct DepthGuard {
    Parser* p;
    bool ok;
    explicit DepthGuard(Parser* parser) : p(parser) {
      // The counter is raised even when the limit is passed, because the destructor lowers it in
      // either case. With the guard on the stack, every early return restores the depth.
      ok = ++p->depth_ <= p->opts_.maxDepth;
      if (!ok) p->TooDeep();
    }
    ~DepthGuard() { --p->depth_; }
  };

  void TooDeep() {
    if (!tooDeep_) Fail(tok_.offset, fmt::format("expression nesting exceeds limit of {}", opts_.maxDepth));
    tooDeep_ = true;
    // Every loop in the parser stops at Eof and no method advances past it, so the recursion
    // unwinds without reading more. tooDeep_ keeps the message from being repeated on the way out.
    tok_.kind = Tok::Eof;
  }
  P Bail() { return Const(tok_.offset, Value::Null()); }

  // Left-associative chains (a + b + c ...) grow the tree without recursion;
  // their length counts toward the nesting limit as well.
  bool CountChain(int& n) {
    // n counts the links of one chain and is added to the current depth. With a limit of 10 at
    // depth 1, nine operators pass (9 + 1 = 10) and the tenth fails.
    if (++n + depth_ > opts_.maxDepth) {
      TooDeep();
      return false;
    }
    return true;
  }

  P ParseExpr() {
    DepthGuard guard(this);
    if (!guard.ok) return Bail();
    // The condition and the middle branch are read by ParseOr, the last branch by ParseExpr. So a
    // ? b : c ? d : e groups to the right, while a conditional in the middle needs parentheses.
    auto cond = ParseOr();
    if (tok_.kind != Tok::Question) return cond;
    int32_t off = tok_.offset;
    Advance();
    auto a = ParseOr();
    if (!Expect(Tok::Colon)) return cond;
    auto b = ParseExpr();
    std::vector<P> args;
    args.push_back(std::move(cond));
    args.push_back(std::move(a));
    args.push_back(std::move(b));
    return Call(off, "_?_:_", std::move(args));
  }

  // && and || chains are built as balanced trees so that long chains stay shallow.
  P Balance(std::string fn, std::vector<P>& terms, std::vector<int32_t>& offs, size_t lo, size_t hi) {
    if (lo == hi) return std::move(terms[lo]);
    // offs[i] is the operator between terms[i] and terms[i + 1]. For four terms, lo 0 and hi 3
    // give mid 2: terms 0 and 1 go left, 2 and 3 go right, and offs[1] is the root. The order of
    // the operands is kept, and the recursion halves the range each time.
    size_t mid = (lo + hi + 1) / 2;
    auto l = Balance(fn, terms, offs, lo, mid - 1);
    auto r = Balance(fn, terms, offs, mid, hi);
    return Binary(offs[mid - 1], fn, std::move(l), std::move(r));
  }

  P ParseOr() {
    // There is one more term than there are offsets, also after the limit cuts the loop short, and
    // Balance relies on this. A single term comes back unchanged without a new node.
    std::vector<P> terms;
    std::vector<int32_t> offs;
    terms.push_back(ParseAnd());
    int n = 0;
    while (tok_.kind == Tok::Or) {
      if (!CountChain(n)) break;
      offs.push_back(tok_.offset);
      Advance();
      terms.push_back(ParseAnd());
    }
    return Balance("_||_", terms, offs, 0, terms.size() - 1);
  }

  P ParseAnd() {
    std::vector<P> terms;
    std::vector<int32_t> offs;
    terms.push_back(ParseRelation());
    int n = 0;
    while (tok_.kind == Tok::And) {
      if (!CountChain(n)) break;
      offs.push_back(tok_.offset);
      Advance();
      terms.push_back(ParseRelation());
    }
    return Balance("_&&_", terms, offs, 0, terms.size() - 1);
  }

  // All comparison operators and in share one level and group to the left: a < b == c is (a < b)
  // == c. Returning from the default case is the normal way out.
  P ParseRelation() {
    auto e = ParseAddition();
    int n = 0;
    while (true) {
      const char* fn = nullptr;
      switch (tok_.kind) {
        case Tok::Lt:
          fn = "_<_";
          break;
        case Tok::Le:
          fn = "_<=_";
          break;
        case Tok::Gt:
          fn = "_>_";
          break;
        case Tok::Ge:
          fn = "_>=_";
          break;
        case Tok::Eq:
          fn = "_==_";
          break;
        case Tok::Ne:
          fn = "_!=_";
          break;
        case Tok::In:
          fn = "@in";
          break;
        default:
          return e;
      }
      if (!CountChain(n)) break;
      int32_t off = tok_.offset;
      Advance();
      // The tree so far becomes the left operand, so a - b - c is (a - b) - c. The right operand
      // is read one level tighter, which makes 1 + 2 * 3 add 1 to the product.
      e = Binary(off, fn, std::move(e), ParseAddition());
    }
    return e;
  }

  P ParseAddition() {
    auto e = ParseMultiplication();
    int n = 0;
    while (tok_.kind == Tok::Plus || tok_.kind == Tok::Minus) {
      if (!CountChain(n)) break;
      const char* fn = tok_.kind == Tok::Plus ? "_+_" : "_-_";
      int32_t off = tok_.offset;
      Advance();
      e = Binary(off, fn, std::move(e), ParseMultiplication());
    }
    return e;
  }

  P ParseMultiplication() {
    auto e = ParseUnary();
    int n = 0;
    while (tok_.kind == Tok::Star || tok_.kind == Tok::Slash || tok_.kind == Tok::Percent) {
      if (!CountChain(n)) break;
      const char* fn = tok_.kind == Tok::Star ? "_*_" : (tok_.kind == Tok::Slash ? "_/_" : "_%_");
      int32_t off = tok_.offset;
      Advance();
      e = Binary(off, fn, std::move(e), ParseUnary());
    }
    return e;
  }

  P ParseUnary() {
    if (tok_.kind == Tok::Not || tok_.kind == Tok::Minus) {
      // Each prefix operator recurses into ParseUnary without passing through ParseExpr, so it
      // needs its own guard: a long row of ! would otherwise escape the limit.
      DepthGuard guard(this);
      if (!guard.ok) return Bail();
      Tok k = tok_.kind;
      int32_t off = tok_.offset;
      Advance();
      if (k == Tok::Minus && (tok_.kind == Tok::Int || tok_.kind == Tok::Double)) {
        // A negative literal: -9223372036854775808 must be representable.
        Token lit = tok_;
        Advance();
        auto c = NumberConst(lit, true);
        // The sign is part of the literal before suffixes are applied, so in -1.f() the receiver
        // is -1. With a name instead, -x.f() negates the result of the call.
        return ParseMemberSuffix(std::move(c));
      }
      std::vector<P> args;
      // Uint literals also come this way: -5u becomes a call of -_ on the uint 5.
      args.push_back(ParseUnary());
      return Call(off, k == Tok::Not ? "!_" : "-_", std::move(args));
    }
    return ParseMember();
  }

  P NumberConst(const Token& t, bool negative) {
    std::string text = (negative ? "-" : "") + t.text;
    if (t.kind == Tok::Double) {
      errno = 0;
      double d = std::strtod(text.c_str(), nullptr);
      return Const(t.offset, Value::Double(d));
    }
    bool hex = t.text.size() > 1 && (t.text[1] == 'x' || t.text[1] == 'X');
    // The base is passed explicitly below, so a leading zero does not mean octal: 010 is 10.
    std::string digits = hex ? t.text.substr(2) : t.text;
    errno = 0;
    if (t.kind == Tok::Uint) {
      char* end = nullptr;
      unsigned long long u = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
      if (errno == ERANGE) {
        Fail(t.offset, "invalid uint literal");
        return Const(t.offset, Value::Uint(0));
      }
      return Const(t.offset, Value::Uint(u));
    }
    unsigned long long u = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    // The magnitude is compared unsigned, as the negative range reaches one further:
    // 9223372036854775808 is refused alone but accepted after a minus. The zero returned on
    // failure is a placeholder.
    if (errno == ERANGE || (!negative && u > 9223372036854775807ULL) || (negative && u > 9223372036854775808ULL)) {
      Fail(t.offset, "invalid int literal");
      return Const(t.offset, Value::Int(0));
    }
    // The negation is done in unsigned arithmetic, where it wraps instead of overflowing. For 5 it
    // gives 2^64 - 5, which converts to -5, and for 2^63 it gives 2^63 again, which converts to
    // the smallest int64.
    int64_t i = negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
    return Const(t.offset, Value::Int(i));
  }

  P ParseMember() { return ParseMemberSuffix(ParsePrimary()); }

  // Wraps e in one layer per suffix, so the last suffix is the root: a.b[0] is an index call whose
  // first argument is the select. Suffixes count toward the nesting limit as a chain.
  P ParseMemberSuffix(P e) {
    int n = 0;
    while (true) {
      if (tok_.kind == Tok::Dot) {
        if (!CountChain(n)) break;
        int32_t off = tok_.offset;
        Advance();
        if (tok_.kind != Tok::Ident && tok_.kind != Tok::QuotedIdent) {
          if (errors_.empty()) {
            Fail(tok_.offset, fmt::format("Syntax error: mismatched input '{}' expecting IDENTIFIER", TokenText(tok_)));
          }
          return e;
        }
        bool quoted = tok_.kind == Tok::QuotedIdent;
        std::string name = tok_.text;
        int32_t name_off = tok_.offset;
        Advance();
        if (quoted && tok_.kind == Tok::LParen) {
          // Only fields are quoted; functions always have plain names.
          if (errors_.empty()) Fail(tok_.offset, "Syntax error: a quoted field name cannot be called");
          return e;
        }
        if (tok_.kind == Tok::LParen) {
          Advance();
          auto args = ParseArgs(Tok::RParen);
          // Calls carry the position of the method name, selects that of the dot. ReceiverCall may
          // return a macro expansion instead of a call, and later suffixes apply to that.
          e = ReceiverCall(name_off, std::move(name), std::move(e), std::move(args));
        } else {
          auto s = Node(ExprKind::Select, off);
          s->name = std::move(name);
          s->target = std::move(e);
          e = std::move(s);
        }
      } else if (tok_.kind == Tok::LBracket) {
        if (!CountChain(n)) break;
        int32_t off = tok_.offset;
        Advance();
        auto idx = ParseExpr();
        Expect(Tok::RBracket);
        e = Binary(off, "_[_]", std::move(e), std::move(idx));
      } else if (tok_.kind == Tok::LBrace && IsQualifiedName(*e)) {
        int32_t off = tok_.offset;
        std::string type_name = QualifiedName(*e);
        Advance();
        e = ParseStructBody(off, std::move(type_name));
      } else {
        return e;
      }
    }
    return e;
  }

  // Test-only selects are excluded, so the result of has(a.b) is not taken for the type name a.b.
  // QualifiedName depends on this check, as it follows target down until it meets an identifier.
  static bool IsQualifiedName(const Expr& e) {
    if (e.kind == ExprKind::Ident) return true;
    return e.kind == ExprKind::Select && !e.testOnly && IsPlainName(e.name) && IsQualifiedName(*e.target);
  }
  static std::string QualifiedName(const Expr& e) {
    if (e.kind == ExprKind::Ident) return e.name;
    return QualifiedName(*e.target) + "." + e.name;
  }

  P ParseStructBody(int32_t off, std::string type_name) {
    auto s = Node(ExprKind::Struct, off);
    s->name = std::move(type_name);
    std::set<std::string> seen;
    // The opening brace is already consumed. The test at the top of the loop accepts both T{} and
    // a comma before the closing brace.
    while (tok_.kind != Tok::RBrace && tok_.kind != Tok::Eof) {
      if (tok_.kind != Tok::Ident && tok_.kind != Tok::QuotedIdent) {
        Fail(tok_.offset, fmt::format("Syntax error: mismatched input '{}' expecting IDENTIFIER", TokenText(tok_)));
        return s;
      }
      Expr::Entry entry;
      entry.field = tok_.text;
      entry.offset = tok_.offset;
      Advance();
      if (!Expect(Tok::Colon)) return s;
      entry.value = ParseExpr();
      s->entries.push_back(std::move(entry));
      if (tok_.kind != Tok::Comma) break;
      Advance();
    }
    Expect(Tok::RBrace);
    return s;
  }

  // Expects the opening bracket to be consumed and consumes the closing one. A trailing comma is
  // accepted in a list only: [1, 2,] has two elements, while f(1,) fails on the closing
  // parenthesis.
  std::vector<P> ParseArgs(Tok close) {
    std::vector<P> args;
    if (tok_.kind == close) {
      Advance();
      return args;
    }
    while (true) {
      args.push_back(ParseExpr());
      if (tok_.kind == Tok::Comma) {
        Advance();
        if (close == Tok::RBracket && tok_.kind == close) break;  // trailing comma in a list
        continue;
      }
      break;
    }
    Expect(close);
    return args;
  }

  P ParsePrimary() {
    // A copy is needed, since Advance overwrites tok_ while the text and offset are still used
    // below.
    Token t = tok_;
    switch (t.kind) {
      case Tok::Int:
      case Tok::Uint:
      case Tok::Double:
        Advance();
        return NumberConst(t, false);
      case Tok::String:
        Advance();
        return Const(t.offset, Value::String(t.text));
      case Tok::Bytes:
        Advance();
        return Const(t.offset, Value::Bytes(t.text));
      case Tok::True:
      case Tok::False:
        Advance();
        return Const(t.offset, Value::Bool(t.kind == Tok::True));
      case Tok::Null:
        Advance();
        return Const(t.offset, Value::Null());
      case Tok::LParen: {
        Advance();
        // Parentheses add no node of their own and survive only as the shape of the tree.
        auto e = ParseExpr();
        Expect(Tok::RParen);
        return e;
      }
      case Tok::LBracket: {
        // The list has its own guard and each element enters ParseExpr with another, so a level of
        // brackets costs two steps of the nesting limit. Maps and global calls cost the same,
        // plain parentheses one.
        DepthGuard guard(this);
        if (!guard.ok) return Bail();
        Advance();
        auto l = Node(ExprKind::List, t.offset);
        l->args = ParseArgs(Tok::RBracket);
        return l;
      }
      case Tok::LBrace: {
        DepthGuard guard(this);
        if (!guard.ok) return Bail();
        Advance();
        auto m = Node(ExprKind::Map, t.offset);
        while (tok_.kind != Tok::RBrace && tok_.kind != Tok::Eof) {
          Expr::Entry entry;
          entry.offset = tok_.offset;
          entry.key = ParseExpr();
          if (!Expect(Tok::Colon)) return m;
          entry.value = ParseExpr();
          m->entries.push_back(std::move(entry));
          if (tok_.kind != Tok::Comma) break;
          Advance();
        }
        Expect(Tok::RBrace);
        return m;
      }
      case Tok::Dot:
      case Tok::Ident: {
        bool leading_dot = t.kind == Tok::Dot;
        if (leading_dot) {
          Advance();
          if (tok_.kind != Tok::Ident) {
            Fail(tok_.offset, fmt::format("Syntax error: mismatched input '{}' expecting IDENTIFIER", TokenText(tok_)));
            return Const(t.offset, Value::Null());
          }
        }
        Token id = tok_;
        Advance();
        if (Reserved().contains(id.text)) {
          Fail(id.offset, fmt::format("reserved identifier: {}", id.text));
        }
        // The leading dot stays part of the name. The macro checks compare whole names, so
        // .has(a.b) is an ordinary call, and a dotted name is refused as a loop variable.
        std::string name = leading_dot ? "." + id.text : id.text;
        if (tok_.kind == Tok::LParen) {
          DepthGuard guard(this);
          if (!guard.ok) return Bail();
          Advance();
          auto args = ParseArgs(Tok::RParen);
          return GlobalCall(id.offset, std::move(name), std::move(args));
        }
        return Ident(leading_dot ? t.offset : id.offset, std::move(name));
      }
      case Tok::Eof:
        if (errors_.empty()) Fail(t.offset, "Syntax error: mismatched input '<EOF>' expecting expression");
        return Const(t.offset, Value::Null());
      default:
        if (errors_.empty()) Fail(t.offset, fmt::format("Syntax error: unexpected token '{}'", TokenText(t)));
        // Skipping the unexpected token guarantees progress. The null constant only fills the
        // place in a tree that will be discarded.
        Advance();
        return Const(t.offset, Value::Null());
    }
  }

  // ------------------------------------------------------------ macros

  P GlobalCall(int32_t off, std::string name, std::vector<P> args) {
    // has(a.b) becomes the select a.b itself with testOnly set, rather than a call. The argument
    // must therefore be a select: has(a[0]) is an error, and so is has(has(a.b)), whose inner
    // result is already test-only. With another number of arguments it remains an ordinary call.
    if (opts_.macros && name == "has" && args.size() == 1) {
      if (args[0]->kind != ExprKind::Select || args[0]->testOnly) {
        Fail(args[0]->offset, "invalid argument to has() macro");
        return Const(off, Value::Null());
      }
      auto sel = std::move(args[0]);
      sel->testOnly = true;
      return sel;
    }
    return Call(off, std::move(name), std::move(args));
  }

  // Builds a fold: accuVar starts as init, and step gives its next value for each element while
  // cond holds. At the end result is computed from it. Every macro uses the same accumulator name.
  // iterVar2 is empty in the one-variable form.
  P Comprehension(int32_t off, std::string iterVar, P range, P init, P cond, P step, P result,
                  std::string iterVar2 = {}) {
    auto c = Node(ExprKind::Comprehension, off);
    c->iterVar = std::move(iterVar);
    c->iterVar2 = std::move(iterVar2);
    c->accuVar = std::string(kAccuVar);
    c->iterRange = std::move(range);
    c->accuInit = std::move(init);
    c->loopCond = std::move(cond);
    c->loopStep = std::move(step);
    c->result = std::move(result);
    return c;
  }
  P Accu(int32_t off) { return Ident(off, std::string(kAccuVar)); }
  P Unary(int32_t off, std::string fn, P a) {
    std::vector<P> args;
    args.push_back(std::move(a));
    return Call(off, std::move(fn), std::move(args));
  }
  P Ternary(int32_t off, P c, P a, P b) {
    std::vector<P> args;
    args.push_back(std::move(c));
    args.push_back(std::move(a));
    args.push_back(std::move(b));
    return Call(off, "_?_:_", std::move(args));
  }
  P SingletonList(int32_t off, P e) {
    auto l = Node(ExprKind::List, off);
    l->args.push_back(std::move(e));
    return l;
  }

  // The two-variable macros bind the index (lists) or key (maps) and the
  // value. Returns null when the call is not one of them.
  P TwoVarMacro(int32_t off, const std::string& name, P& target, std::vector<P>& args) {
    // The argument count separates these from the one-variable macros: list.all(x, p) has two
    // arguments, list.all(i, x, p) three. The transforms take an optional filter before the last
    // argument.
    bool quantifier =
        (name == "all" || name == "exists" || name == "existsOne" || name == "exists_one") && args.size() == 3;
    bool transform = (name == "transformList" || name == "transformMap" || name == "transformMapEntry") &&
                     (args.size() == 3 || args.size() == 4);
    // target and args are references and still untouched at this point, so on null the caller can
    // go on using them.
    if (!quantifier && !transform) return nullptr;
    for (size_t i = 0; i < 2; ++i) {
      // The arguments were parsed as ordinary expressions, so only now is it checked that the
      // variables are bare names.
      if (args[i]->kind != ExprKind::Ident || args[i]->name.starts_with(".")) {
        Fail(args[i]->offset, "argument must be a simple name");
        return Const(off, Value::Null());
      }
    }
    std::string k = args[0]->name, v = args[1]->name;
    if (k == v) {
      Fail(args[1]->offset, fmt::format("duplicate variable name: {}", v));
      return Const(off, Value::Null());
    }
    auto comprehension = [&](P init, P cond, P step, P result) {
      return Comprehension(off, k, std::move(target), std::move(init), std::move(cond), std::move(step),
                           std::move(result), v);
    };
    if (name == "all") {
      return comprehension(Const(off, Value::Bool(true)), Unary(off, "@not_strictly_false", Accu(off)),
                           Binary(off, "_&&_", Accu(off), std::move(args[2])), Accu(off));
    }
    if (name == "exists") {
      return comprehension(Const(off, Value::Bool(false)),
                           Unary(off, "@not_strictly_false", Unary(off, "!_", Accu(off))),
                           Binary(off, "_||_", Accu(off), std::move(args[2])), Accu(off));
    }
    // Counts the matches and has no early exit, since a second match further on would change the
    // answer.
    if (quantifier) {  // existsOne, exists_one
      return comprehension(
          Const(off, Value::Int(0)), Const(off, Value::Bool(true)),
          Ternary(off, std::move(args[2]), Binary(off, "_+_", Accu(off), Const(off, Value::Int(1))), Accu(off)),
          Binary(off, "_==_", Accu(off), Const(off, Value::Int(1))));
    }
    // With four arguments the filter is args[2] and the output args[3]. With three, args.back() is
    // args[2] itself.
    P filter = args.size() == 4 ? std::move(args[2]) : nullptr;
    P out = std::move(args.back());
    P step, init;
    if (name == "transformList") {
      init = Node(ExprKind::List, off);
      step = Binary(off, "_+_", Accu(off), SingletonList(off, std::move(out)));
    } else {
      init = Node(ExprKind::Map, off);
      std::vector<P> insert;
      insert.push_back(Accu(off));
      // transformMap passes accumulator, key and value. transformMapEntry passes the accumulator
      // and its expression alone, so that expression has to supply the keys as well.
      if (name == "transformMap") insert.push_back(Ident(off, k));
      insert.push_back(std::move(out));
      step = Call(off, std::string(kMapInsert), std::move(insert));
    }
    // An element that fails the filter leaves the accumulator as it was.
    if (filter) step = Ternary(off, std::move(filter), std::move(step), Accu(off));
    return comprehension(std::move(init), Const(off, Value::Bool(true)), std::move(step), Accu(off));
  }

  P ReceiverCall(int32_t off, std::string name, P target, std::vector<P> args) {
    // Macros are recognised by name and argument count alone, whatever the receiver is. A call
    // that fits no enabled macro falls through to the plain call at the end.
    if (opts_.macros && opts_.twoVarComprehensions) {
      if (P e = TwoVarMacro(off, name, target, args)) return e;
    }
    if (opts_.macros) {
      bool one = name == "all" || name == "exists" || name == "exists_one" || name == "filter";
      bool map = name == "map" && (args.size() == 2 || args.size() == 3);
      bool sort_by = opts_.sortByMacro && name == "sortBy" && args.size() == 2;
      if ((one && args.size() == 2) || map || sort_by) {
        if (args[0]->kind != ExprKind::Ident || args[0]->name.starts_with(".")) {
          Fail(args[0]->offset, "argument must be a simple name");
          return Const(off, Value::Null());
        }
        std::string var = args[0]->name;
        if (sort_by) {
          // list.sortBy(x, key) sorts the list by the keys list.map(x, key).
          auto range_copy = Clone(*target);
          std::vector<P> map_args;
          map_args.push_back(std::move(args[0]));
          map_args.push_back(std::move(args[1]));
          auto keys = ReceiverCall(off, "map", std::move(range_copy), std::move(map_args));
          std::vector<P> call_args;
          call_args.push_back(std::move(keys));
          return Call(off, "@sortByAssociatedKeys", std::move(call_args), std::move(target));
        }
        if (name == "all") {
          // The predicate is joined with && from true, and the loop ends once the accumulator is
          // false. For [1, 2].all(x, x > 1) the first element makes it false and 2 is not visited.
          // In CEL an error is not strictly false, so the loop goes on and a later false can still
          // decide.
          return Comprehension(off, var, std::move(target), Const(off, Value::Bool(true)),
                               Unary(off, "@not_strictly_false", Accu(off)),
                               Binary(off, "_&&_", Accu(off), std::move(args[1])), Accu(off));
        }
        if (name == "exists") {
          // Mirror image of all: it starts at false, joins with || and stops when the negated
          // accumulator is false, that is at the first match.
          return Comprehension(off, var, std::move(target), Const(off, Value::Bool(false)),
                               Unary(off, "@not_strictly_false", Unary(off, "!_", Accu(off))),
                               Binary(off, "_||_", Accu(off), std::move(args[1])), Accu(off));
        }
        if (name == "exists_one") {
          // For [1, 2, 3].exists_one(x, x > 1) the count goes 0, 0, 1, 2, and 2 == 1 gives false.
          return Comprehension(
              off, var, std::move(target), Const(off, Value::Int(0)), Const(off, Value::Bool(true)),
              Ternary(off, std::move(args[1]), Binary(off, "_+_", Accu(off), Const(off, Value::Int(1))), Accu(off)),
              Binary(off, "_==_", Accu(off), Const(off, Value::Int(1))));
        }
        if (name == "filter") {
          // Appends the element itself when the predicate holds: [1, 2, 3].filter(x, x > 1) goes
          // from [] over [] and [2] to [2, 3].
          return Comprehension(off, var, std::move(target), Node(ExprKind::List, off), Const(off, Value::Bool(true)),
                               Ternary(off, std::move(args[1]),
                                       Binary(off, "_+_", Accu(off), SingletonList(off, Ident(off, var))), Accu(off)),
                               Accu(off));
        }
        // map
        P step;
        if (args.size() == 2) {
          step = Binary(off, "_+_", Accu(off), SingletonList(off, std::move(args[1])));
        } else {
          // The three-argument form filters on the original element and then maps: [1, 2,
          // 3].map(x, x > 1, x * 10) gives [20, 30].
          step = Ternary(off, std::move(args[1]), Binary(off, "_+_", Accu(off), SingletonList(off, std::move(args[2]))),
                         Accu(off));
        }
        return Comprehension(off, var, std::move(target), Node(ExprKind::List, off), Const(off, Value::Bool(true)),
                             std::move(step), Accu(off));
      }
    }
    return Call(off, std::move(name), std::move(args), std::move(target));
  }

  // Deep copy with fresh ids, so that original and copy can stand in the same tree. A field added
  // to Expr must be copied here too, or sortBy would compute its keys from an incomplete list
  // expression.
  P Clone(const Expr& e) {
    auto c = Node(e.kind, e.offset);
    c->constant = e.constant;
    c->name = e.name;
    c->testOnly = e.testOnly;
    if (e.target) c->target = Clone(*e.target);
    for (const auto& a : e.args) c->args.push_back(Clone(*a));
    for (const auto& en : e.entries) {
      Expr::Entry n;
      n.field = en.field;
      n.offset = en.offset;
      if (en.key) n.key = Clone(*en.key);
      if (en.value) n.value = Clone(*en.value);
      c->entries.push_back(std::move(n));
    }
    c->iterVar = e.iterVar;
    c->iterVar2 = e.iterVar2;
    c->accuVar = e.accuVar;
    // The five comprehension parts are null on other node kinds, so each is copied only if
    // present. They matter when the sorted list is itself a macro result, as in l.filter(x,
    // p).sortBy(y, k).
    for (auto [dst, src] : {std::pair{&c->iterRange, &e.iterRange}, std::pair{&c->accuInit, &e.accuInit},
                            std::pair{&c->loopCond, &e.loopCond}, std::pair{&c->loopStep, &e.loopStep},
                            std::pair{&c->result, &e.result}}) {
      if (*src) *dst = Clone(**src);
    }
    return c;
  }

  // Declared before tok_, and the constructor reads the first token in its body, when all the
  // members are ready.
  Lexer lex_;
  const ParseOptions& opts_;
  Token tok_;
  // Number of live DepthGuards. It is back at zero when ParseAll returns.
  int depth_ = 0;
  bool tooDeep_ = false;
};

}  // namespace

Result<ParsedExpr> Parse(std::string_view text, const ParseOptions& options) {
  auto source = std::make_shared<const Source>(std::string(text));
  size_t code_points = 0;
  // Counts the bytes that are not UTF-8 continuation bytes, so the limit applies to characters. It
  // is checked before parsing, so oversized input costs just this scan and the copy above.
  for (unsigned char c : text) code_points += (c & 0xC0) != 0x80;
  if (code_points > options.maxExpressionSize) {
    return Fail("expression code point size exceeds limit: size: {}, limit {}", code_points, options.maxExpressionSize);
  }
  // The parser reads the copy held by source, which Describe also uses, so the offsets fit both.
  Parser parser(source->Text(), options);
  std::unique_ptr<Expr> root = parser.ParseAll();
  if (!parser.errors_.empty()) {
    std::string msg;
    for (const auto& [off, m] : parser.errors_) {
      if (!msg.empty()) msg += "\n";
      msg += source->Describe(off, m);
    }
    // The message quotes the input, which may contain braces, so it is passed as an argument and
    // not as the format string.
    return Fail("{}", msg);
  }
  ParsedExpr out;
  out.source = std::move(source);
  out.root = std::move(root);
  // One more than the highest id handed out: after three nodes it is 4, so new nodes can be
  // numbered from here without a clash.
  out.maxId = parser.nextId_;
  return out;
}

}  // namespace lantora::platform::cel
