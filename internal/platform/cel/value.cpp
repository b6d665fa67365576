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
  std::vector<Type> params;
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

#define CEL_SIMPLE_TYPE(fn, kind, name)                      \
  Type Type::fn() {                                          \
    static const auto impl = MakeImpl(TypeKind::kind, name); \
    return Type(impl);                                       \
  }
CEL_SIMPLE_TYPE(Dyn, kDyn, "dyn")
CEL_SIMPLE_TYPE(Null, kNull, "null_type")
CEL_SIMPLE_TYPE(Bool, kBool, "bool")
CEL_SIMPLE_TYPE(Int, kInt, "int")
CEL_SIMPLE_TYPE(Uint, kUint, "uint")
CEL_SIMPLE_TYPE(Double, kDouble, "double")
CEL_SIMPLE_TYPE(String, kString, "string")
CEL_SIMPLE_TYPE(Bytes, kBytes, "bytes")
CEL_SIMPLE_TYPE(Timestamp, kTimestamp, "google.protobuf.Timestamp")
CEL_SIMPLE_TYPE(Duration, kDuration, "google.protobuf.Duration")
CEL_SIMPLE_TYPE(Error, kError, "*error*")
#undef CEL_SIMPLE_TYPE

Type::Type() : Type(Dyn()) {}
Type Type::List(Type elem) { return Type(MakeImpl(TypeKind::kList, "list", {std::move(elem)})); }
Type Type::Map(Type key, Type value) {
  return Type(MakeImpl(TypeKind::kMap, "map", {std::move(key), std::move(value)}));
}
Type Type::TypeOf(Type param) { return Type(MakeImpl(TypeKind::kType, "type", {std::move(param)})); }
Type Type::Record(std::shared_ptr<const RecordType> record) {
  std::string name = record->Name();
  return Type(MakeImpl(TypeKind::kRecord, std::move(name), {}, std::move(record)));
}
Type Type::Param(std::string name) { return Type(MakeImpl(TypeKind::kParam, std::move(name))); }

TypeKind Type::Kind() const { return impl_->kind; }
const std::string& Type::Name() const { return impl_->name; }
const std::vector<Type>& Type::Params() const { return impl_->params; }
const RecordType* Type::Record() const { return impl_->record.get(); }

std::string Type::ToString() const {
  switch (impl_->kind) {
    case TypeKind::kList:
      return "list(" + impl_->params[0].ToString() + ")";
    case TypeKind::kMap:
      return "map(" + impl_->params[0].ToString() + ", " + impl_->params[1].ToString() + ")";
    case TypeKind::kType:
      if (impl_->params.empty()) return "type";
      return "type(" + impl_->params[0].ToString() + ")";
    default:
      return impl_->name;
  }
}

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
  if (k == TypeKind::kDyn || s == TypeKind::kDyn || k == TypeKind::kParam || s == TypeKind::kParam) return true;
  if (k == TypeKind::kError || s == TypeKind::kError) return true;
  if (k != s) return false;
  if (k == TypeKind::kRecord) return Name() == source.Name();
  if (Params().size() != source.Params().size()) return Params().empty() || source.Params().empty();
  for (size_t i = 0; i < Params().size(); ++i) {
    if (!Params()[i].IsAssignableFrom(source.Params()[i])) return false;
  }
  return true;
}

namespace {
struct TypeParser {
  std::string_view s;
  size_t pos = 0;
  void Space() {
    while (pos < s.size() && s[pos] == ' ') ++pos;
  }
  std::optional<Type> Parse() {
    Space();
    size_t start = pos;
    while (pos < s.size() && (std::isalnum(static_cast<unsigned char>(s[pos])) || s[pos] == '_' || s[pos] == '.'))
      ++pos;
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
    auto simple = [&](Type t) -> std::optional<Type> {
      if (!params.empty()) return std::nullopt;
      return t;
    };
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
  p.Space();
  if (!t || p.pos != text.size()) return std::nullopt;
  return t;
}

RecordType::RecordType(std::string name, std::vector<Field> fields)
    : name_(std::move(name)), fields_(std::move(fields)) {}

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
  explicit BorrowedStrings(const std::vector<std::string>* items) : items_(items) {}
  size_t Size() const override { return items_->size(); }
  Value Get(size_t i) const override { return Value::BorrowedString((*items_)[i]); }

 private:
  const std::vector<std::string>* items_;
};
}  // namespace

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}
Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.i_ = i;
  return v;
}
Value Value::Uint(uint64_t u) {
  Value v;
  v.kind_ = Kind::kUint;
  v.u_ = u;
  return v;
}
Value Value::Double(double d) {
  Value v;
  v.kind_ = Kind::kDouble;
  v.d_ = d;
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  auto owned = std::make_shared<const std::string>(std::move(s));
  v.sv_ = *owned;
  v.ref_ = std::move(owned);
  return v;
}
Value Value::BorrowedString(std::string_view s) {
  Value v;
  v.kind_ = Kind::kString;
  v.sv_ = s;
  return v;
}
Value Value::Bytes(std::string b) {
  Value v = String(std::move(b));
  v.kind_ = Kind::kBytes;
  return v;
}
Value Value::List(std::vector<Value> items) { return List(std::make_shared<const VectorList>(std::move(items))); }
Value Value::List(std::shared_ptr<const ListImpl> list) {
  Value v;
  v.kind_ = Kind::kList;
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
  v.kind_ = Kind::kMap;
  v.ref_ = std::move(map);
  return v;
}
Value Value::Timestamp(cel::Timestamp t) {
  Value v;
  v.kind_ = Kind::kTimestamp;
  v.ts_ = t;
  return v;
}
Value Value::Duration(int64_t nanos) {
  Value v;
  v.kind_ = Kind::kDuration;
  v.i_ = nanos;
  return v;
}
Value Value::TypeValue(cel::Type t) {
  Value v;
  v.kind_ = Kind::kType;
  v.ref_ = std::make_shared<const cel::Type>(std::move(t));
  return v;
}
Value Value::Record(std::shared_ptr<const cel::Record> r) {
  Value v;
  v.kind_ = Kind::kRecord;
  v.ref_ = std::move(r);
  return v;
}
Value Value::Error(std::string message) {
  Value v;
  v.kind_ = Kind::kError;
  v.i_ = -1;  // no source offset yet
  auto owned = std::make_shared<const std::string>(std::move(message));
  v.sv_ = *owned;
  v.ref_ = std::move(owned);
  return v;
}

Type Value::RuntimeType() const {
  switch (kind_) {
    case Kind::kNull:
      return Type::Null();
    case Kind::kBool:
      return Type::Bool();
    case Kind::kInt:
      return Type::Int();
    case Kind::kUint:
      return Type::Uint();
    case Kind::kDouble:
      return Type::Double();
    case Kind::kString:
      return Type::String();
    case Kind::kBytes:
      return Type::Bytes();
    case Kind::kList: {
      static const Type t = Type::List(Type::Dyn());
      return t;
    }
    case Kind::kMap: {
      static const Type t = Type::Map(Type::Dyn(), Type::Dyn());
      return t;
    }
    case Kind::kTimestamp:
      return Type::Timestamp();
    case Kind::kDuration:
      return Type::Duration();
    case Kind::kType: {
      static const Type t = Type::TypeOf(Type::Dyn());
      return t;
    }
    case Kind::kRecord:
      return Type::Record(
          std::shared_ptr<const RecordType>(std::shared_ptr<const RecordType>(), &RecordValue().Type()));
    case Kind::kError:
      return Type::Error();
  }
  return Type::Dyn();
}

Value Value::Owned() const {
  switch (kind_) {
    case Kind::kString:
      if (!ref_) return String(std::string(sv_));
      return *this;
    case Kind::kList: {
      const ListImpl& l = ListValue();
      if (dynamic_cast<const VectorList*>(&l) != nullptr) {
        bool borrowed = false;
        for (const Value& v : static_cast<const VectorList&>(l).Items()) {
          if ((v.kind_ == Kind::kString && !v.ref_) || v.kind_ == Kind::kList || v.kind_ == Kind::kMap) {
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
    case Kind::kMap: {
      const MapImpl& m = MapValue();
      std::vector<std::pair<Value, Value>> entries;
      entries.reserve(m.Size());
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
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return b_ ? "true" : "false";
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kUint:
      return std::to_string(u_) + "u";
    case Kind::kDouble: {
      std::string s = FormatDouble(d_);
      if (s.find_first_of(".eNI") == std::string::npos) s += ".0";
      return s;
    }
    case Kind::kString:
      return QuoteString(sv_, false);
    case Kind::kBytes:
      return QuoteString(sv_, true);
    case Kind::kList: {
      std::string out = "[";
      const ListImpl& l = ListValue();
      for (size_t i = 0; i < l.Size(); ++i) {
        if (i) out += ", ";
        out += l.Get(i).DebugString();
      }
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "{";
      const MapImpl& m = MapValue();
      for (size_t i = 0; i < m.Size(); ++i) {
        if (i) out += ", ";
        out += m.KeyAt(i).DebugString() + ": " + m.ValueAt(i).DebugString();
      }
      return out + "}";
    }
    case Kind::kTimestamp:
      return "timestamp(\"" + FormatTimestamp(ts_) + "\")";
    case Kind::kDuration:
      return "duration(\"" + FormatDurationSeconds(i_) + "\")";
    case Kind::kType:
      return TypeValueRef().ToString();
    case Kind::kRecord: {
      const cel::Record& r = RecordValue();
      std::string out = r.Type().Name() + "{";
      for (size_t i = 0; i < r.Type().Fields().size(); ++i) {
        if (i) out += ", ";
        out += r.Type().Fields()[i].name + ": " + r.Field(i).DebugString();
      }
      return out + "}";
    }
    case Kind::kError:
      return "error(" + ErrorMessage() + ")";
  }
  return "?";
}

Value VectorList::Get(size_t i) const { return items_[i]; }

// ---------------------------------------------------------------- equality

namespace {
bool IsNumber(Kind k) { return k == Kind::kInt || k == Kind::kUint || k == Kind::kDouble; }

// Compares numbers of any kind on one line; nullopt for NaN.
std::optional<int> CompareNumbers(const Value& a, const Value& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  Kind ka = a.kind(), kb = b.kind();
  if (ka == kb) {
    if (ka == Kind::kInt) return cmp(a.IntValue(), b.IntValue());
    if (ka == Kind::kUint) return cmp(a.UintValue(), b.UintValue());
    if (std::isnan(a.DoubleValue()) || std::isnan(b.DoubleValue())) return std::nullopt;
    return cmp(a.DoubleValue(), b.DoubleValue());
  }
  if (ka == Kind::kInt && kb == Kind::kUint) {
    if (a.IntValue() < 0) return -1;
    return cmp(static_cast<uint64_t>(a.IntValue()), b.UintValue());
  }
  if (ka == Kind::kUint && kb == Kind::kInt) {
    auto r = CompareNumbers(b, a);
    return r ? std::optional<int>(-*r) : std::nullopt;
  }
  // One side is a double.
  if (ka == Kind::kDouble) {
    auto r = CompareNumbers(b, a);
    return r ? std::optional<int>(-*r) : std::nullopt;
  }
  double d = b.DoubleValue();
  if (std::isnan(d)) return std::nullopt;
  if (ka == Kind::kInt) {
    int64_t i = a.IntValue();
    if (d >= 9223372036854775808.0) return -1;
    if (d < -9223372036854775808.0) return 1;
    double t = std::trunc(d);
    int64_t di = static_cast<int64_t>(t);
    if (i != di) return i < di ? -1 : 1;
    return t == d ? 0 : (d > t ? -1 : 1);
  }
  uint64_t u = a.UintValue();
  if (d >= 18446744073709551616.0) return -1;
  if (d < 0) return 1;
  double t = std::trunc(d);
  uint64_t du = static_cast<uint64_t>(t);
  if (u != du) return u < du ? -1 : 1;
  return t == d ? 0 : (d > t ? -1 : 1);
}
}  // namespace

bool Equal(const Value& a, const Value& b) {
  Kind ka = a.kind(), kb = b.kind();
  if (IsNumber(ka) && IsNumber(kb)) {
    auto r = CompareNumbers(a, b);
    return r && *r == 0;
  }
  if (ka != kb) return false;
  switch (ka) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.BoolValue() == b.BoolValue();
    case Kind::kString:
    case Kind::kBytes:
      return a.StringValue() == b.StringValue();
    case Kind::kList: {
      const ListImpl& la = a.ListValue();
      const ListImpl& lb = b.ListValue();
      if (la.Size() != lb.Size()) return false;
      for (size_t i = 0; i < la.Size(); ++i) {
        if (!Equal(la.Get(i), lb.Get(i))) return false;
      }
      return true;
    }
    case Kind::kMap: {
      const MapImpl& ma = a.MapValue();
      const MapImpl& mb = b.MapValue();
      if (ma.Size() != mb.Size()) return false;
      for (size_t i = 0; i < ma.Size(); ++i) {
        auto other = mb.Find(ma.KeyAt(i));
        if (!other || !Equal(ma.ValueAt(i), *other)) return false;
      }
      return true;
    }
    case Kind::kTimestamp:
      return a.TimestampValue() == b.TimestampValue();
    case Kind::kDuration:
      return a.DurationValue() == b.DurationValue();
    case Kind::kType: {
      const Type& ta = a.TypeValueRef();
      const Type& tb = b.TypeValueRef();
      return ta.Kind() == tb.Kind() && ta.Name() == tb.Name();
    }
    case Kind::kRecord: {
      const Record& ra = a.RecordValue();
      const Record& rb = b.RecordValue();
      if (ra.Type().Name() != rb.Type().Name()) return false;
      for (size_t i = 0; i < ra.Type().Fields().size(); ++i) {
        if (!Equal(ra.Field(i), rb.Field(i))) return false;
      }
      return true;
    }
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
    case Kind::kBool:
      return cmp(a.BoolValue(), b.BoolValue());
    case Kind::kString:
    case Kind::kBytes: {
      int c = a.StringValue().compare(b.StringValue());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Kind::kTimestamp:
      return cmp(a.TimestampValue(), b.TimestampValue());
    case Kind::kDuration:
      return cmp(a.DurationValue(), b.DurationValue());
    default:
      return std::nullopt;
  }
}

std::optional<std::string> KeyEncoding(const Value& key) {
  switch (key.kind()) {
    case Kind::kString:
      return std::string("s").append(key.StringValue());
    case Kind::kBool:
      return key.BoolValue() ? "b1" : "b0";
    case Kind::kInt:
      return std::string("n").append(std::to_string(key.IntValue()));
    case Kind::kUint:
      return std::string("n").append(std::to_string(key.UintValue()));
    case Kind::kDouble: {
      double d = key.DoubleValue();
      if (std::trunc(d) != d) return std::nullopt;
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return std::string("n").append(std::to_string(static_cast<int64_t>(d)));
      }
      if (d >= 0 && d < 18446744073709551616.0)
        return std::string("n").append(std::to_string(static_cast<uint64_t>(d)));
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

EntryMap::EntryMap(std::vector<std::pair<Value, Value>> entries) : entries_(std::move(entries)) {
  if (entries_.size() > 8) {
    index_.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (auto k = KeyEncoding(entries_[i].first)) index_.emplace_back(std::move(*k), i);
    }
    std::sort(index_.begin(), index_.end());
  }
}

std::optional<Value> EntryMap::Find(const Value& key) const {
  if (!index_.empty()) {
    auto k = KeyEncoding(key);
    if (!k) return std::nullopt;
    auto it = std::lower_bound(index_.begin(), index_.end(), *k,
                               [](const auto& e, const std::string& s) { return e.first < s; });
    if (it == index_.end() || it->first != *k) return std::nullopt;
    return entries_[it->second].second;
  }
  for (const auto& [k, v] : entries_) {
    Kind kk = k.kind(), qk = key.kind();
    if (kk == qk || (IsNumber(kk) && IsNumber(qk))) {
      if (Equal(k, key)) return v;
    }
  }
  return std::nullopt;
}

}  // namespace lantora::platform::cel
