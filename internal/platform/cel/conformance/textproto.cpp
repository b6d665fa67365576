/*
 * Reads protocol buffer text into a tree of TextNode and looks fields up in it. ParseText starts a
 * Reader on a root message; Fields and Value then call each other for nested messages, while
 * String, Ident and Skip advance the same position through the input. No schema is involved, so
 * repeated fields stay separate children in input order and numbers remain text for the caller to
 * convert. The first error ends the read and names its line.
 */
#include "internal/platform/cel/conformance/textproto.h"

#include <fmt/format.h>

#include "internal/platform/text/quote.h"

namespace lantora::platform::cel::conformance {

// The pointer refers into children, so it is valid only while this node lives and its children are
// not changed.
const TextNode* TextNode::Child(std::string_view n) const {
  for (const auto& c : children) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

std::vector<const TextNode*> TextNode::Children(std::string_view n) const {
  std::vector<const TextNode*> out;
  for (const auto& c : children) {
    if (c.name == n) out.push_back(&c);
  }
  return out;
}

namespace {

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // close is the character that ends this message, or 0 for the root, where the end of input is
  // the normal end. On success pos_ is just past that character.
  Status Fields(TextNode& msg, char close) {
    while (true) {
      Skip();
      if (pos_ >= s_.size()) {
        if (close) return Fail("line {}: unexpected end of input", Line());
        return {};
      }
      if (close && s_[pos_] == close) {
        ++pos_;
        return {};
      }
      // Separators between fields are optional and may repeat.
      if (s_[pos_] == ',' || s_[pos_] == ';') {
        ++pos_;
        continue;
      }
      std::string name = Ident();
      if (name.empty()) return Fail("line {}: expected a field name", Line());
      // Ident returns a lone bracket, already consumed, for a bracketed name. Ordinary names
      // cannot contain one, so the two cases do not collide.
      if (name == "[") {
        // extension or Any type URL: [type.googleapis.com/x]
        size_t end = s_.find(']', pos_);
        if (end == std::string_view::npos) return Fail("line {}: unterminated extension name", Line());
        name = "[" + std::string(s_.substr(pos_, end - pos_)) + "]";
        pos_ = end + 1;
      }
      Skip();
      bool colon = false;
      if (pos_ < s_.size() && s_[pos_] == ':') {
        colon = true;
        ++pos_;
        Skip();
      }
      if (pos_ >= s_.size()) return Fail("line {}: missing value", Line());
      // Each list item becomes its own child under the field's name, so n: [1, 2] gives the same
      // children as n: 1 n: 2, and an empty list adds none. Without the colon, Value rejects the
      // bracket.
      if (s_[pos_] == '[' && colon) {
        ++pos_;
        while (true) {
          Skip();
          if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            break;
          }
          TextNode item;
          item.name = name;
          if (auto st = Value(item); !st) return st;
          msg.children.push_back(std::move(item));
          Skip();
          if (pos_ < s_.size() && s_[pos_] == ',') ++pos_;
        }
        continue;
      }
      TextNode field;
      field.name = name;
      if (auto st = Value(field); !st) return st;
      msg.children.push_back(std::move(field));
    }
  }

 private:
  // The caller must have skipped blanks and made sure that a character is left at pos_.
  Status Value(TextNode& field) {
    char c = s_[pos_];
    if (c == '{' || c == '<') {
      ++pos_;
      field.isMessage = true;
      // Bounds the recursion between Fields and Value. The count drops again after each message,
      // so only nesting adds up, not siblings.
      if (++depth_ > 100) return Fail("line {}: nesting too deep", Line());
      auto st = Fields(field, c == '{' ? '}' : '>');
      --depth_;
      return st;
    }
    if (c == '"' || c == '\'') {
      field.quoted = true;
      // Adjacent string literals concatenate.
      while (pos_ < s_.size() && (s_[pos_] == '"' || s_[pos_] == '\'')) {
        if (auto st = String(field.scalar); !st) return st;
        Skip();
      }
      return {};
    }
    size_t start = pos_;
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '-' ||
                                s_[pos_] == '+' || s_[pos_] == '.' || s_[pos_] == '_')) {
      ++pos_;
    }
    // Nothing was consumed, so c cannot begin a value.
    if (pos_ == start) return Fail("line {}: unexpected character '{}'", Line(), c);
    field.scalar = std::string(s_.substr(start, pos_ - start));
    return {};
  }

  // Appends to out instead of replacing it, which is how Value joins adjacent literals. Only the
  // quote character that opened the string closes it, so "it's" keeps its apostrophe.
  Status String(std::string& out) {
    char q = s_[pos_++];
    while (true) {
      if (pos_ >= s_.size()) return Fail("line {}: unterminated string", Line());
      char c = s_[pos_++];
      if (c == q) return {};
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return Fail("line {}: bad escape", Line());
      char e = s_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'v':
          out += '\v';
          break;
        case 'x': {
          // Takes at most two digits, so \x414 is the letter A followed by 4. Setting bit 0x20
          // turns an upper case digit into lower case before its value is computed.
          int v = 0, n = 0;
          while (n < 2 && pos_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[pos_]))) {
            char h = s_[pos_++];
            v = v * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
            ++n;
          }
          out += static_cast<char>(v);
          break;
        }
        case 'u':
        case 'U': {
          int len = e == 'u' ? 4 : 8;
          // Checking the full length first lets the loop read its digits without further bounds
          // tests.
          if (pos_ + len > s_.size()) return Fail("line {}: bad unicode escape", Line());
          uint32_t cp = 0;
          for (int i = 0; i < len; ++i) {
            char h = s_[pos_++];
            if (!std::isxdigit(static_cast<unsigned char>(h))) return Fail("line {}: bad unicode escape", Line());
            cp = cp * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
          }
          if (cp > 0x10FFFF) return Fail("line {}: bad unicode escape", Line());
          text::AppendRune(out, cp);
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            // Takes up to three octal digits: \303 is 3 * 64 + 0 * 8 + 3 = 195, the byte 0xC3.
            int v = e - '0', n = 1;
            while (n < 3 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7') {
              v = v * 8 + (s_[pos_++] - '0');
              ++n;
            }
            out += static_cast<char>(v);
          } else {
            out += e;  // \\ \" \' \?
          }
      }
    }
  }

  // An empty result means no name starts here; Fields must treat that as an error, since the
  // position has not moved.
  std::string Ident() {
    if (pos_ < s_.size() && s_[pos_] == '[') {
      ++pos_;
      return "[";
    }
    size_t start = pos_;
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  // String does not call this while reading, so a # or blank inside a literal is kept.
  void Skip() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else {
        break;
      }
    }
  }

  // Counts newlines from the start on each call; this is done only when an error message is built.
  int Line() const {
    int line = 1;
    for (size_t i = 0; i < pos_ && i < s_.size(); ++i) line += s_[i] == '\n';
    return line;
  }

  // A view, so the input must outlive the Reader. The nodes hold their own copies and do not
  // depend on it.
  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

Result<TextNode> ParseText(std::string_view text) {
  TextNode root;
  root.isMessage = true;
  Reader r(text);
  if (auto st = r.Fields(root, 0); !st) return std::unexpected(st.error());
  return root;
}

}  // namespace lantora::platform::cel::conformance
