/*
 * Builds the type terms and runtime values of the expression language and gives them printing,
 * equality, ordering and map lookup. Each factory sets a kind tag and the one payload that belongs
 * to it, and the later functions switch on that tag before they read the payload, so an accessor
 * is meaningful only for the matching kind. Type text goes through a small recursive parser that
 * ends in the same factories. Numbers of different kinds meet in one comparison routine for
 * equality and order, while map keys are matched across number kinds through a text encoding. Text
 * and lists may borrow the caller's storage until Owned copies them.
 */
#include "internal/platform/cel/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "internal/platform/cel/timeutil.h"

namespace lantora::platform::cel {

// ---------------------------------------------------------------- types

struct Type::Impl {
  TypeKind kind;
  std::string name;
  // One entry for a list (element) or a type term, two for a map (key, then value), and none for
  // the other kinds; ToString indexes by this layout.
  std::vector<Type> params;
  // Set by Type::Record and null for the other kinds.
  std::shared_ptr<const RecordType> record;
};

namespace {
std::shared_ptr<const Type::Impl> MakeImpl(TypeKind k, std::string name, std::vector<Type> params = {},
                                           std::shared_ptr<const RecordType> rec = nullptr) {
  auto impl = std::make_shared<Type::Impl>();
  impl->kind = k;
  impl->name = std::move(name);
  impl->params = std::move(params);
  impl->record = std::move(rec);
  return impl;
}
}  // namespace

// The first argument names both the factory and the TypeKind enumerator, so the two must stay
// spelled alike. The function-local static gives each simple type one shared Impl, which lets
// operator== succeed on the pointer test alone.
#define CEL_SIMPLE_TYPE(fn, name)                          \
  Type Type::fn() {                                        \
    static const auto impl = MakeImpl(TypeKind::fn, name); \
    return Type(impl);                                     \
  }
// Parse accepts these full names back, except "*error*": its asterisk is no name character, so the
// error type cannot be written in type notation.
CEL_SIMPLE_TYPE(Dyn, "dyn")
CEL_SIMPLE_TYPE(Null, "null_type")
CEL_SIMPLE_TYPE(Bool, "bool")
CEL_SIMPLE_TYPE(Int, "int")
CEL_SIMPLE_TYPE(Uint, "uint")
CEL_SIMPLE_TYPE(Double, "double")
CEL_SIMPLE_TYPE(String, "string")
CEL_SIMPLE_TYPE(Bytes, "bytes")
CEL_SIMPLE_TYPE(Timestamp, "google.protobuf.Timestamp")
CEL_SIMPLE_TYPE(Duration, "google.protobuf.Duration")
CEL_SIMPLE_TYPE(Error, "*error*")
#undef CEL_SIMPLE_TYPE

Type::Type() : Type(Dyn()) {}
// Each call allocates a new node, so two separately built list(int) types share no Impl and are
// matched by the structural part of operator==.
Type Type::List(Type elem) { return Type(MakeImpl(TypeKind::List, "list", {std::move(elem)})); }
Type Type::Map(Type key, Type value) {
  return Type(MakeImpl(TypeKind::Map, "map", {std::move(key), std::move(value)}));
}
Type Type::TypeOf(Type param) { return Type(MakeImpl(TypeKind::Type, "type", {std::move(param)})); }
Type Type::Record(std::shared_ptr<const RecordType> record) {
  // The name is copied out first because the record pointer is moved in the next statement, and
  // the evaluation order of call arguments is not fixed. The record must not be null.
  std::string name = record->Name();
  return Type(MakeImpl(TypeKind::Record, std::move(name), {}, std::move(record)));
}
Type Type::Param(std::string name) { return Type(MakeImpl(TypeKind::Param, std::move(name))); }

TypeKind Type::Kind() const { return impl_->kind; }
const std::string& Type::Name() const { return impl_->name; }
const std::vector<Type>& Type::Params() const { return impl_->params; }
const RecordType* Type::Record() const { return impl_->record.get(); }

std::string Type::ToString() const {
  switch (impl_->kind) {
    case TypeKind::List:
      return "list(" + impl_->params[0].ToString() + ")";
    case TypeKind::Map:
      return "map(" + impl_->params[0].ToString() + ", " + impl_->params[1].ToString() + ")";
    case TypeKind::Type:
      if (impl_->params.empty()) return "type";
      return "type(" + impl_->params[0].ToString() + ")";
    default:
      return impl_->name;
  }
}

// Shared nodes are equal at once; otherwise kind, name and parameters are compared recursively.
// The record pointer takes no part, so two record types with the same name are equal, and type
// parameters A and B differ by name.
bool Type::operator==(const Type& other) const {
  if (impl_ == other.impl_) return true;
  if (impl_->kind != other.impl_->kind || impl_->name != other.impl_->name) return false;
  if (impl_->params.size() != other.impl_->params.size()) return false;
  for (size_t i = 0; i < impl_->params.size(); ++i) {
    if (!(impl_->params[i] == other.impl_->params[i])) return false;
  }
  return true;
}

bool Type::IsAssignableFrom(const Type& source) const {
  TypeKind k = Kind(), s = source.Kind();
  // Unlike operator==, a dyn or type parameter on either side matches anything here; no binding of
  // A to a concrete type is recorded.
  if (k == TypeKind::Dyn || s == TypeKind::Dyn || k == TypeKind::Param || s == TypeKind::Param) return true;
  // An expression that already failed to check fits everywhere, so one mistake does not produce a
  // chain of further mismatches.
  if (k == TypeKind::Error || s == TypeKind::Error) return true;
  if (k != s) return false;
  if (k == TypeKind::Record) return Name() == source.Name();
  if (Params().size() != source.Params().size()) return Params().empty() || source.Params().empty();
  // Parameters are checked position by position in the same direction: list(dyn) accepts
  // list(int), while list(int) rejects list(string) because int rejects string.
  for (size_t i = 0; i < Params().size(); ++i) {
    if (!Params()[i].IsAssignableFrom(source.Params()[i])) return false;
  }
  return true;
}

namespace {
// Recursive-descent reader in which nested calls share one cursor. After a failure the cursor
// stays where reading stopped, so the parser is not meant to be reused.
struct TypeParser {
  std::string_view s;
  size_t pos = 0;
  void Space() {
    while (pos < s.size() && s[pos] == ' ') ++pos;
  }
  // Reads one term: a name, then an optional parenthesised list of terms. For "map(string, dyn)"
  // it reads "map", recurses for "string" and for "dyn", and then builds the map from the two
  // collected parameters.
  std::optional<Type> Parse() {
    Space();
    size_t start = pos;
    while (pos < s.size() && (std::isalnum(static_cast<unsigned char>(s[pos])) || s[pos] == '_' || s[pos] == '.'))
      ++pos;
    // The name may be empty. In "list()" the nested call finds ')' at once, matches no name and
    // returns nullopt, so empty parentheses are rejected.
    std::string_view name = s.substr(start, pos - start);
    Space();
    std::vector<Type> params;
    if (pos < s.size() && s[pos] == '(') {
      ++pos;
      while (true) {
        auto p = Parse();
        if (!p) return std::nullopt;
        params.push_back(*p);
        Space();
        if (pos < s.size() && s[pos] == ',') {
          ++pos;
          continue;
        }
        if (pos < s.size() && s[pos] == ')') {
          ++pos;
          break;
        }
        return std::nullopt;
      }
    }
    // Names without parameters refuse a parameter list, so "int(string)" gives nullopt instead of
    // silently dropping the argument.
    auto simple = [&](Type t) -> std::optional<Type> {
      if (!params.empty()) return std::nullopt;
      return t;
    };
    // One upper-case letter is a type parameter; no name tested below has that shape, so none is
    // hidden by this test.
    if (name.size() == 1 && std::isupper(static_cast<unsigned char>(name[0])))
      return simple(Type::Param(std::string(name)));
    if (name == "dyn") return simple(Type::Dyn());
    if (name == "null_type" || name == "null") return simple(Type::Null());
    if (name == "bool") return simple(Type::Bool());
    if (name == "int") return simple(Type::Int());
    if (name == "uint") return simple(Type::Uint());
    if (name == "double") return simple(Type::Double());
    if (name == "string") return simple(Type::String());
    if (name == "bytes") return simple(Type::Bytes());
    if (name == "timestamp" || name == "google.protobuf.Timestamp") return simple(Type::Timestamp());
    if (name == "duration" || name == "google.protobuf.Duration") return simple(Type::Duration());
    if (name == "list") {
      // A bare "list" means list(dyn); bare "map" and "type" are filled in with dyn in the same
      // way.
      if (params.empty()) return Type::List(Type::Dyn());
      if (params.size() != 1) return std::nullopt;
      return Type::List(params[0]);
    }
    if (name == "map") {
      if (params.empty()) return Type::Map(Type::Dyn(), Type::Dyn());
      if (params.size() != 2) return std::nullopt;
      return Type::Map(params[0], params[1]);
    }
    if (name == "type") {
      if (params.empty()) return Type::TypeOf(Type::Dyn());
      if (params.size() != 1) return std::nullopt;
      return Type::TypeOf(params[0]);
    }
    return std::nullopt;
  }
};
}  // namespace

std::optional<Type> Type::Parse(std::string_view text) {
  TypeParser p{text};
  auto t = p.Parse();
  // Parse does not skip spaces after a closing parenthesis, so "list(int) " needs this call to
  // reach the end of the text.
  p.Space();
  // The whole text must be consumed: "int x" yields a type but stops at position 4 of 5, and is
  // therefore refused.
  if (!t || p.pos != text.size()) return std::nullopt;
  return t;
}

RecordType::RecordType(std::string name, std::vector<Field> fields)
    : name_(std::move(name)), fields_(std::move(fields)) {}

// Linear scan that returns the first match. The result is a position in Fields(), the same index
// that Record::Field expects.
int RecordType::FieldIndex(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

// ---------------------------------------------------------------- values

namespace {
// A list over a caller-owned vector of strings.
class BorrowedStrings final : public ListImpl {
 public:
  // Keeps only the pointer, so the vector must outlive this list and each string taken from it,
  // and must not be changed meanwhile.
  explicit BorrowedStrings(const std::vector<std::string>* items) : items_(items) {}
  size_t Size() const override { return items_->size(); }
  // Each element is a view into the caller's string; Value::Owned turns it into a copy.
  Value Get(size_t i) const override { return Value::BorrowedString((*items_)[i]); }

 private:
  const std::vector<std::string>* items_;
};
}  // namespace

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}
Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::Int;
  v.i_ = i;
  return v;
}
Value Value::Uint(uint64_t u) {
  Value v;
  v.kind_ = Kind::Uint;
  v.u_ = u;
  return v;
}
Value Value::Double(double d) {
  Value v;
  v.kind_ = Kind::Double;
  v.d_ = d;
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  // The text lives in a heap object held by ref_, and sv_ points into it. Moving or copying the
  // handle leaves that object in place, so the view stays valid even for short strings stored
  // inside the string object itself.
  auto owned = std::make_shared<const std::string>(std::move(s));
  v.sv_ = *owned;
  v.ref_ = std::move(owned);
  return v;
}
// A string with an empty ref_ is what marks borrowed text; Owned tests exactly that.
Value Value::BorrowedString(std::string_view s) {
  Value v;
  v.kind_ = Kind::String;
  v.sv_ = s;
  return v;
}
// Bytes share the layout of strings and differ in the tag alone. They are created with their own
// storage, so Owned can return them unchanged.
Value Value::Bytes(std::string b) {
  Value v = String(std::move(b));
  v.kind_ = Kind::Bytes;
  return v;
}
Value Value::List(std::vector<Value> items) { return List(std::make_shared<const VectorList>(std::move(items))); }
Value Value::List(std::shared_ptr<const ListImpl> list) {
  Value v;
  v.kind_ = Kind::List;
  // ref_ is untyped, and ListValue casts it straight back to ListImpl. The pointer must therefore
  // be stored as a ListImpl pointer, not as one to a derived class; the parameter type ensures
  // this, and Map and Record follow the same rule.
  v.ref_ = std::move(list);
  return v;
}
Value Value::BorrowedStringList(const std::vector<std::string>* items) {
  return List(std::make_shared<const BorrowedStrings>(items));
}
Value Value::Map(std::vector<std::pair<Value, Value>> entries) {
  return Map(std::make_shared<const EntryMap>(std::move(entries)));
}
Value Value::Map(std::shared_ptr<const MapImpl> map) {
  Value v;
  v.kind_ = Kind::Map;
  v.ref_ = std::move(map);
  return v;
}
Value Value::Timestamp(cel::Timestamp t) {
  Value v;
  v.kind_ = Kind::Timestamp;
  v.ts_ = t;
  return v;
}
Value Value::Duration(int64_t nanos) {
  Value v;
  v.kind_ = Kind::Duration;
  // Nanoseconds share the slot of Int, so kind_ alone tells the two apart.
  v.i_ = nanos;
  return v;
}
Value Value::TypeValue(cel::Type t) {
  Value v;
  v.kind_ = Kind::Type;
  v.ref_ = std::make_shared<const cel::Type>(std::move(t));
  return v;
}
Value Value::Record(std::shared_ptr<const cel::Record> r) {
  Value v;
  v.kind_ = Kind::Record;
  v.ref_ = std::move(r);
  return v;
}
Value Value::Error(std::string message) {
  Value v;
  v.kind_ = Kind::Error;
  // MarkErrorOffset writes only while this is negative, so the first offset of zero or more
  // sticks.
  v.i_ = -1;  // no source offset yet
  auto owned = std::make_shared<const std::string>(std::move(message));
  // The message is reachable both as a view, through StringValue, and as the string behind ref_,
  // through ErrorMessage; both must refer to the same object.
  v.sv_ = *owned;
  v.ref_ = std::move(owned);
  return v;
}

Type Value::RuntimeType() const {
  switch (kind_) {
    case Kind::Null:
      return Type::Null();
    case Kind::Bool:
      return Type::Bool();
    case Kind::Int:
      return Type::Int();
    case Kind::Uint:
      return Type::Uint();
    case Kind::Double:
      return Type::Double();
    case Kind::String:
      return Type::String();
    case Kind::Bytes:
      return Type::Bytes();
    case Kind::List: {
      // Elements are not inspected, so each list reports list(dyn). The static avoids building a
      // new type node on each call.
      static const Type t = Type::List(Type::Dyn());
      return t;
    }
    case Kind::Map: {
      static const Type t = Type::Map(Type::Dyn(), Type::Dyn());
      return t;
    }
    case Kind::Timestamp:
      return Type::Timestamp();
    case Kind::Duration:
      return Type::Duration();
    case Kind::Type: {
      static const Type t = Type::TypeOf(Type::Dyn());
      return t;
    }
    case Kind::Record:
      // Aliasing an empty shared_ptr gives a pointer that owns nothing. The RecordType must
      // therefore outlive the returned Type, and copying that Type does not extend its life.
      return Type::Record(
          std::shared_ptr<const RecordType>(std::shared_ptr<const RecordType>(), &RecordValue().Type()));
    case Kind::Error:
      return Type::Error();
  }
  return Type::Dyn();
}

// Returns the value itself where nothing needs copying and otherwise rebuilds it, recursing
// through list elements, map keys and map values.
Value Value::Owned() const {
  switch (kind_) {
    case Kind::String:
      if (!ref_) return String(std::string(sv_));
      return *this;
    case Kind::List: {
      const ListImpl& l = ListValue();
      // Only a VectorList can be returned as it stands. Other implementations, such as
      // BorrowedStrings, may hold the caller's storage and are copied out element by element.
      if (dynamic_cast<const VectorList*>(&l) != nullptr) {
        bool borrowed = false;
        for (const Value& v : static_cast<const VectorList&>(l).Items()) {
          // Nested lists and maps count as borrowed without a look inside, so [[1]] is rebuilt
          // although it borrows nothing, while [1, 2] is returned unchanged.
          if ((v.kind_ == Kind::String && !v.ref_) || v.kind_ == Kind::List || v.kind_ == Kind::Map) {
            borrowed = true;
            break;
          }
        }
        if (!borrowed) return *this;
      }
      std::vector<Value> items;
      items.reserve(l.Size());
      for (size_t i = 0; i < l.Size(); ++i) items.push_back(l.Get(i).Owned());
      return List(std::move(items));
    }
    case Kind::Map: {
      const MapImpl& m = MapValue();
      std::vector<std::pair<Value, Value>> entries;
      entries.reserve(m.Size());
      // Maps are rebuilt without such a shortcut; going by index keeps the entry order.
      for (size_t i = 0; i < m.Size(); ++i) entries.emplace_back(m.KeyAt(i).Owned(), m.ValueAt(i).Owned());
      return Map(std::move(entries));
    }
    default:
      return *this;
  }
}

namespace {
std::string QuoteString(std::string_view s, bool bytes) {
  std::string out = bytes ? "b\"" : "\"";
  // Reading as unsigned char matters where char is signed: bytes from 0x80 up would otherwise be
  // negative and pass the c < 0x20 test.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // In text, bytes from 0x80 up pass through so that UTF-8 sequences stay whole; in a bytes
        // value they are escaped, so 0xe9 prints as \xe9.
        if (c < 0x20 || c == 0x7f || (bytes && c >= 0x80)) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}
}  // namespace

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", d);
}

std::string Value::DebugString() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return b_ ? "true" : "false";
    case Kind::Int:
      return std::to_string(i_);
    case Kind::Uint:
      return std::to_string(u_) + "u";
    case Kind::Double: {
      std::string s = FormatDouble(d_);
      if (s.find_first_of(".eNI") == std::string::npos) s += ".0";
      return s;
    }
    case Kind::String:
      return QuoteString(sv_, false);
    case Kind::Bytes:
      return QuoteString(sv_, true);
    case Kind::List: {
      std::string out = "[";
      const ListImpl& l = ListValue();
      for (size_t i = 0; i < l.Size(); ++i) {
        if (i) out += ", ";
        out += l.Get(i).DebugString();
      }
      return out + "]";
    }
    case Kind::Map: {
      std::string out = "{";
      const MapImpl& m = MapValue();
      for (size_t i = 0; i < m.Size(); ++i) {
        if (i) out += ", ";
        out += m.KeyAt(i).DebugString() + ": " + m.ValueAt(i).DebugString();
      }
      return out + "}";
    }
    case Kind::Timestamp:
      return "timestamp(\"" + FormatTimestamp(ts_) + "\")";
    case Kind::Duration:
      return "duration(\"" + FormatDurationSeconds(i_) + "\")";
    case Kind::Type:
      return TypeValueRef().ToString();
    case Kind::Record: {
      const cel::Record& r = RecordValue();
      std::string out = r.Type().Name() + "{";
      // Field names and values are paired by index, so the output follows the declaration order of
      // the record type.
      for (size_t i = 0; i < r.Type().Fields().size(); ++i) {
        if (i) out += ", ";
        out += r.Type().Fields()[i].name + ": " + r.Field(i).DebugString();
      }
      return out + "}";
    }
    case Kind::Error:
      return "error(" + ErrorMessage() + ")";
  }
  return "?";
}

Value VectorList::Get(size_t i) const { return items_[i]; }

// ---------------------------------------------------------------- equality

namespace {
bool IsNumber(Kind k) { return k == Kind::Int || k == Kind::Uint || k == Kind::Double; }

// Compares numbers of any kind on one line; nullopt for NaN.
std::optional<int> CompareNumbers(const Value& a, const Value& b) {
  // Each call passes two operands of one type; mixing signed and unsigned here would convert the
  // signed one and misorder negative numbers.
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  Kind ka = a.kind(), kb = b.kind();
  if (ka == kb) {
    if (ka == Kind::Int) return cmp(a.IntValue(), b.IntValue());
    if (ka == Kind::Uint) return cmp(a.UintValue(), b.UintValue());
    if (std::isnan(a.DoubleValue()) || std::isnan(b.DoubleValue())) return std::nullopt;
    return cmp(a.DoubleValue(), b.DoubleValue());
  }
  if (ka == Kind::Int && kb == Kind::Uint) {
    // Must come before the cast, which would turn -1 into 18446744073709551615.
    if (a.IntValue() < 0) return -1;
    return cmp(static_cast<uint64_t>(a.IntValue()), b.UintValue());
  }
  if (ka == Kind::Uint && kb == Kind::Int) {
    // Swapping the operands reaches the Int/Uint branch above, and negating restores the
    // direction, so the recursion goes one level deep.
    auto r = CompareNumbers(b, a);
    return r ? std::optional<int>(-*r) : std::nullopt;
  }
  // One side is a double.
  if (ka == Kind::Double) {
    // Two doubles were handled above, so the other operand is an integer. After the swap the
    // double is in b, where the code below expects it.
    auto r = CompareNumbers(b, a);
    return r ? std::optional<int>(-*r) : std::nullopt;
  }
  // An integer against a double: a double beyond the integer's range is
  // larger or smaller; otherwise the integer is compared as a double, as
  // the language's reference implementation does (so 9223372036854775807
  // and 9223372036854775808.0 are equal, and neither is less than the other).
  double d = b.DoubleValue();
  if (std::isnan(d)) return std::nullopt;
  if (ka == Kind::Int) {
    // The test is strict, so a double of exactly 2^63 goes on to the comparison as doubles, where
    // the largest int rounds to the same number and yields 0.
    if (d > 9223372036854775807.0) return -1;  // the bound rounds to 2^63
    if (d < -9223372036854775808.0) return 1;
    // Above 2^53 the conversion may round: the int 9007199254740993 becomes 9007199254740992.0 and
    // compares equal to that double.
    return cmp(static_cast<double>(a.IntValue()), d);
  }
  if (d > 18446744073709551615.0) return -1;  // the bound rounds to 2^64
  // Negative zero is not below zero, so it goes on and equals 0u.
  if (d < 0) return 1;
  return cmp(static_cast<double>(a.UintValue()), d);
}
}  // namespace

bool Equal(const Value& a, const Value& b) {
  Kind ka = a.kind(), kb = b.kind();
  if (IsNumber(ka) && IsNumber(kb)) {
    auto r = CompareNumbers(a, b);
    // NaN gives no ordering and so is unequal to everything, itself included.
    return r && *r == 0;
  }
  if (ka != kb) return false;
  switch (ka) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.BoolValue() == b.BoolValue();
    case Kind::String:
    case Kind::Bytes:
      return a.StringValue() == b.StringValue();
    case Kind::List: {
      const ListImpl& la = a.ListValue();
      const ListImpl& lb = b.ListValue();
      if (la.Size() != lb.Size()) return false;
      for (size_t i = 0; i < la.Size(); ++i) {
        if (!Equal(la.Get(i), lb.Get(i))) return false;
      }
      return true;
    }
    case Kind::Map: {
      const MapImpl& ma = a.MapValue();
      const MapImpl& mb = b.MapValue();
      if (ma.Size() != mb.Size()) return false;
      for (size_t i = 0; i < ma.Size(); ++i) {
        // With equal sizes and unique keys, finding each key of one map in the other with an equal
        // value is enough. Entry order does not matter, and keys follow the lookup rules of Find.
        auto other = mb.Find(ma.KeyAt(i));
        if (!other || !Equal(ma.ValueAt(i), *other)) return false;
      }
      return true;
    }
    case Kind::Timestamp:
      return a.TimestampValue() == b.TimestampValue();
    case Kind::Duration:
      return a.DurationValue() == b.DurationValue();
    case Kind::Type: {
      const Type& ta = a.TypeValueRef();
      const Type& tb = b.TypeValueRef();
      // Parameters are ignored, unlike in Type::operator==, so the type values list(int) and
      // list(dyn) are equal.
      return ta.Kind() == tb.Kind() && ta.Name() == tb.Name();
    }
    case Kind::Record: {
      const Record& ra = a.RecordValue();
      const Record& rb = b.RecordValue();
      if (ra.Type().Name() != rb.Type().Name()) return false;
      // Fields are compared by position using the first record's count, which relies on records of
      // the same type name having the same field layout.
      for (size_t i = 0; i < ra.Type().Fields().size(); ++i) {
        if (!Equal(ra.Field(i), rb.Field(i))) return false;
      }
      return true;
    }
    // Reached by two error values, which are unequal even when their messages match.
    default:
      return false;
  }
}

std::optional<int> Compare(const Value& a, const Value& b) {
  Kind ka = a.kind(), kb = b.kind();
  if (IsNumber(ka) && IsNumber(kb)) return CompareNumbers(a, b);
  if (ka != kb) return std::nullopt;
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  switch (ka) {
    case Kind::Bool:
      return cmp(a.BoolValue(), b.BoolValue());
    case Kind::String:
    case Kind::Bytes: {
      // The comparison goes by unsigned byte values, which for valid UTF-8 is also code point
      // order. Its result can be any integer, so the next line reduces it to the sign.
      int c = a.StringValue().compare(b.StringValue());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Kind::Timestamp:
      // Seconds decide first and nanoseconds break ties, as the member order of the struct
      // defines.
      return cmp(a.TimestampValue(), b.TimestampValue());
    case Kind::Duration:
      return cmp(a.DurationValue(), b.DurationValue());
    default:
      return std::nullopt;
  }
}

// The prefix separates kinds that must not match: the string "1" becomes "s1", true becomes "b1",
// and the numbers 1, 1u and 1.0 all become "n1".
std::optional<std::string> KeyEncoding(const Value& key) {
  switch (key.kind()) {
    case Kind::String:
      return std::string("s").append(key.StringValue());
    case Kind::Bool:
      return key.BoolValue() ? "b1" : "b0";
    case Kind::Int:
      return std::string("n").append(std::to_string(key.IntValue()));
    case Kind::Uint:
      return std::string("n").append(std::to_string(key.UintValue()));
    case Kind::Double: {
      double d = key.DoubleValue();
      // This also turns NaN away, since NaN differs from itself; infinities pass and are stopped
      // by the range tests below.
      if (std::trunc(d) != d) return std::nullopt;
      // The upper bound is exclusive because 2^63 does not fit int64_t and casting it would be
      // undefined. Negative zero becomes the integer 0 and so encodes as "n0".
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return std::string("n").append(std::to_string(static_cast<int64_t>(d)));
      }
      // Covers whole doubles from 2^63 up to, but not including, 2^64, which match uint keys.
      // Larger ones equal no integer key and get no encoding.
      if (d >= 0 && d < 18446744073709551616.0)
        return std::string("n").append(std::to_string(static_cast<uint64_t>(d)));
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

namespace {
// Maps up to this size are searched linearly.
constexpr size_t kLinearMapSize = 8;
}  // namespace

EntryMap::EntryMap(std::vector<std::pair<Value, Value>> entries) : entries_(std::move(entries)) {
  // Eight entries are still scanned; the ninth brings in the index.
  if (entries_.size() > kLinearMapSize) {
    index_.reserve(entries_.size());
    IndexFrom(0);
  }
}

void EntryMap::IndexFrom(size_t first) {
  indexed_ = true;
  for (size_t i = first; i < entries_.size(); ++i) {
    // Stores positions, which remain valid because entries are only ever appended. For duplicate
    // keys emplace keeps the first position, which agrees with the linear scan. A key without an
    // encoding stays out of the index but still appears in iteration.
    if (auto k = KeyEncoding(entries_[i].first)) index_.emplace(std::move(*k), i);
  }
}

bool EntryMap::Insert(Value key, Value value) {
  // The lookup must run before the append, or the new entry would find itself.
  if (Find(key)) return false;
  entries_.emplace_back(std::move(key), std::move(value));
  // Once an index exists, only the new last entry is added to it. The insertion that first exceeds
  // the limit indexes all entries from the start.
  if (indexed_) {
    IndexFrom(entries_.size() - 1);
  } else if (entries_.size() > kLinearMapSize) {
    IndexFrom(0);
  }
  return true;
}

std::optional<Value> EntryMap::Find(const Value& key) const {
  // With an index the encoding decides alone, so a key that has none is reported as absent without
  // a scan.
  if (indexed_) {
    auto k = KeyEncoding(key);
    if (!k) return std::nullopt;
    auto it = index_.find(*k);
    if (it == index_.end()) return std::nullopt;
    return entries_[it->second].second;
  }
  // Numbers of different kinds match when they are the same number, exactly,
  // as in the index (equality rounds an integer to a double near 2^63).
  std::optional<std::string> numeric;
  for (const auto& [k, v] : entries_) {
    Kind kk = k.kind(), qk = key.kind();
    if (kk == qk) {
      if (Equal(k, key)) return v;
    } else if (IsNumber(kk) && IsNumber(qk)) {
      // Encoded at most once per lookup, and only if a number of another kind turns up. The empty
      // string stands for "no encoding", which cannot clash with a real one because those begin
      // with a letter.
      if (!numeric) numeric = KeyEncoding(key).value_or("");
      // Looking up 1.0 against the key 1u compares "n1" with "n1" and matches. The int
      // 9223372036854775807 and the double 2^63 encode to different digits and do not match here,
      // although Equal calls them equal.
      if (!numeric->empty() && KeyEncoding(k) == *numeric) return v;
    }
  }
  return std::nullopt;
}

}  // namespace lantora::platform::cel
