// Types and runtime values of the expression language.
//
// Values are small handles: scalars are stored inline, strings, lists, maps
// and records are shared immutable objects, so copying a value never copies
// its contents. A string value may also borrow text that the caller keeps
// alive for the duration of one evaluation (see Value::BorrowedString).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lantora::platform::cel {

enum class TypeKind : uint8_t {
  Dyn,
  Null,
  Bool,
  Int,
  Uint,
  Double,
  String,
  Bytes,
  List,
  Map,
  Timestamp,
  Duration,
  Type,    // type(T): the type of type values
  Record,  // a registered native record type
  Param,   // a type parameter (A, K, V) of an overload or a free variable of the checker
  Error,   // the type of an expression that failed to check
};

class RecordType;

// Type is a cheap-to-copy handle on an immutable type term.
class Type {
 public:
  Type();  // dyn
  static Type Dyn();
  static Type Null();
  static Type Bool();
  static Type Int();
  static Type Uint();
  static Type Double();
  static Type String();
  static Type Bytes();
  static Type Timestamp();
  static Type Duration();
  static Type List(Type elem);
  static Type Map(Type key, Type value);
  static Type TypeOf(Type param);  // type(param)
  static Type Record(std::shared_ptr<const RecordType> record);
  static Type Param(std::string name);
  static Type Error();

  // Parse reads CEL type notation: "bool", "list(string)", "map(string, dyn)",
  // "type(int)", "null_type", "google.protobuf.Timestamp" and the like.
  // Record names are not known here and give nullopt.
  static std::optional<Type> Parse(std::string_view text);

  TypeKind Kind() const;
  // Name: the runtime name ("int", "list", "map", "type", "lantora.Auth").
  const std::string& Name() const;
  const std::vector<Type>& Params() const;
  const RecordType* Record() const;  // for Record

  // ToString renders CEL notation: list(string), map(string, dyn), type(int).
  std::string ToString() const;

  bool operator==(const Type& other) const;  // structural

  // IsAssignableFrom reports whether a value of type `source` may be used
  // where this type is expected; dyn on either side passes (it is checked
  // at evaluation time instead).
  bool IsAssignableFrom(const Type& source) const;

  struct Impl;

 private:
  explicit Type(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

class Value;

// ListImpl is the contents of a list value.
class ListImpl {
 public:
  virtual ~ListImpl() = default;
  virtual size_t Size() const = 0;
  virtual Value Get(size_t i) const = 0;
};

// MapImpl is the contents of a map value; iteration is in insertion order.
class MapImpl {
 public:
  virtual ~MapImpl() = default;
  virtual size_t Size() const = 0;
  virtual Value KeyAt(size_t i) const = 0;
  virtual Value ValueAt(size_t i) const = 0;
  // Find looks a key up with the language's key equality (1 == 1u == 1.0).
  virtual std::optional<Value> Find(const Value& key) const = 0;
};

// A native record type with named fields, e.g. "lantora.UserContext".
class RecordType {
 public:
  struct Field {
    std::string name;
    Type type;
  };
  RecordType(std::string name, std::vector<Field> fields);
  const std::string& Name() const { return name_; }
  const std::vector<Field>& Fields() const { return fields_; }
  // FieldIndex returns the position of a field, or -1.
  int FieldIndex(std::string_view name) const;

 private:
  std::string name_;
  std::vector<Field> fields_;
};

// Record is one value of a native record type. Field(i) is called with the
// index of a field in Type().Fields(); it must return a value of that field's
// type.
class Record {
 public:
  virtual ~Record() = default;
  virtual const RecordType& Type() const = 0;
  virtual Value Field(size_t index) const = 0;
  // HasField answers has(r.f); by default every declared field is present.
  virtual bool HasField(size_t /*index*/) const { return true; }
};

class Value;

// FieldRecord is a ready-made record that holds its field values.
class FieldRecord;

enum class Kind : uint8_t {
  Null,
  Bool,
  Int,
  Uint,
  Double,
  String,
  Bytes,
  List,
  Map,
  Timestamp,
  Duration,
  Type,
  Record,
  Error,
};

// Timestamps are seconds since the Unix epoch plus nanoseconds (0..999999999).
struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
  auto operator<=>(const Timestamp&) const = default;
};

class Value {
 public:
  Value() : kind_(Kind::Null) { u_ = 0; }
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Uint(uint64_t u);
  static Value Double(double d);
  static Value String(std::string s);
  // BorrowedString refers to text owned by the caller; it must outlive the
  // evaluation. Results leaving an evaluation are always owned copies.
  static Value BorrowedString(std::string_view s);
  static Value Bytes(std::string b);
  static Value List(std::vector<Value> items);
  static Value List(std::shared_ptr<const ListImpl> list);
  // StringList borrows a vector of strings without copying it.
  static Value BorrowedStringList(const std::vector<std::string>* items);
  // Map builds a map; duplicate keys are the caller's responsibility (see
  // MakeMap in the evaluator for checked construction).
  static Value Map(std::vector<std::pair<Value, Value>> entries);
  static Value Map(std::shared_ptr<const MapImpl> map);
  static Value Timestamp(cel::Timestamp t);
  static Value Duration(int64_t nanos);
  static Value TypeValue(cel::Type t);
  static Value Record(std::shared_ptr<const cel::Record> r);
  static Value Error(std::string message);

  Kind kind() const { return kind_; }
  bool IsError() const { return kind_ == Kind::Error; }
  bool BoolValue() const { return b_; }
  int64_t IntValue() const { return i_; }
  uint64_t UintValue() const { return u_; }
  double DoubleValue() const { return d_; }
  // Text of strings, bytes and error messages.
  std::string_view StringValue() const { return sv_; }
  const ListImpl& ListValue() const { return *static_cast<const ListImpl*>(ref_.get()); }
  const MapImpl& MapValue() const { return *static_cast<const MapImpl*>(ref_.get()); }
  const cel::Record& RecordValue() const { return *static_cast<const cel::Record*>(ref_.get()); }
  cel::Timestamp TimestampValue() const { return ts_; }
  int64_t DurationValue() const { return i_; }
  const cel::Type& TypeValueRef() const { return *static_cast<const cel::Type*>(ref_.get()); }
  const std::string& ErrorMessage() const { return *static_cast<const std::string*>(ref_.get()); }
  // ErrorOffset is the source offset of the expression where an error value
  // arose, or -1 while it is not known.
  int32_t ErrorOffset() const { return kind_ == Kind::Error ? static_cast<int32_t>(i_) : -1; }
  // MarkErrorOffset records where an error arose; an error that already
  // knows its origin keeps it while it propagates.
  void MarkErrorOffset(int32_t offset) {
    if (kind_ == Kind::Error && i_ < 0) i_ = offset;
  }

  // RuntimeType is the coarse type of the value: int, list, map, the record name.
  cel::Type RuntimeType() const;

  // Owned returns a value that borrows nothing (strings copied, lists
  // materialised) so that it outlives the evaluation.
  Value Owned() const;

  // DebugString renders the value in expression syntax: 1, 2u, "a", [1, 2].
  std::string DebugString() const;

  // Shared handle of the contents (list, map, record implementations);
  // used by the evaluator for in-place accumulation.
  const std::shared_ptr<const void>& Ref() const { return ref_; }

 private:
  Kind kind_;
  union {
    bool b_;
    int64_t i_;
    uint64_t u_;
    double d_;
    cel::Timestamp ts_;
  };
  std::string_view sv_;
  std::shared_ptr<const void> ref_;
};

// Equal is the language's heterogeneous equality: numbers compare on one
// number line, values of different kinds are unequal, NaN differs from all.
// Returns an error value only for records without an equality.
bool Equal(const Value& a, const Value& b);

// Compare orders two values of the same kind (or two numbers): -1, 0, 1; nullopt
// when they are not ordered (different kinds, NaN).
std::optional<int> Compare(const Value& a, const Value& b);

// VectorList is the list implementation built by the evaluator.
class VectorList final : public ListImpl {
 public:
  explicit VectorList(std::vector<Value> items) : items_(std::move(items)) {}
  size_t Size() const override { return items_.size(); }
  Value Get(size_t i) const override;
  std::vector<Value>& Items() { return items_; }
  const std::vector<Value>& Items() const { return items_; }

 private:
  std::vector<Value> items_;
};

// EntryMap is the map implementation built by the evaluator: insertion
// order with an index for larger maps.
class EntryMap final : public MapImpl {
 public:
  explicit EntryMap(std::vector<std::pair<Value, Value>> entries);
  size_t Size() const override { return entries_.size(); }
  Value KeyAt(size_t i) const override { return entries_[i].first; }
  Value ValueAt(size_t i) const override { return entries_[i].second; }
  std::optional<Value> Find(const Value& key) const override;
  // Insert adds an entry in place, for a map that no other value shares yet;
  // false (and no change) when the key is present already.
  bool Insert(Value key, Value value);

 private:
  void IndexFrom(size_t first);
  std::vector<std::pair<Value, Value>> entries_;
  std::unordered_map<std::string, size_t> index_;  // by key encoding, once the map is larger than a few entries
  bool indexed_ = false;
};

class FieldRecord final : public Record {
 public:
  FieldRecord(std::shared_ptr<const RecordType> type, std::vector<Value> fields)
      : type_(std::move(type)), fields_(std::move(fields)) {}
  const RecordType& Type() const override { return *type_; }
  Value Field(size_t index) const override { return index < fields_.size() ? fields_[index] : Value(); }

 private:
  std::shared_ptr<const RecordType> type_;
  std::vector<Value> fields_;
};

// KeyEncoding gives equal map keys (1, 1u, 1.0) the same text; nullopt for
// values that cannot be keys (1.5 never matches an int key, lists, ...).
std::optional<std::string> KeyEncoding(const Value& key);

}  // namespace lantora::platform::cel
