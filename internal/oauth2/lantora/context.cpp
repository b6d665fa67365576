/*
 * Exposes login data to CEL expressions. The type functions declare field names and their order,
 * and NewRecord wraps a context struct in a Record whose Field(i) answers by position in that
 * declaration, borrowing the strings instead of copying them. Claims take another path: NewClaims
 * converts decoded JSON into CEL values built from copied strings. AddTypes registers the same
 * type objects that the records report from Type().
 */
#include "internal/oauth2/lantora/context.h"

namespace lantora::oauth2::lantora {
namespace {

using cel::RecordType;
using cel::Type;
using cel::Value;

std::shared_ptr<const RecordType> MakeType(std::string name, std::vector<RecordType::Field> fields) {
  return std::make_shared<const RecordType>(std::move(name), std::move(fields));
}

// The index is ignored because the type has a single field. Mode is dereferenced on access, so it
// must not be null by then.
class AuthRecord final : public cel::Record {
 public:
  explicit AuthRecord(const AuthContext* c) : c_(c) {}
  const RecordType& Type() const override { return *AuthContextType(); }
  Value Field(size_t) const override { return Value::BorrowedString(*c_->Mode); }

 private:
  const AuthContext* c_;
};

// Indexes follow OpenVPNContextType: 0 is commonName, 1 is ip, and default stands for 2,
// sessionState. A field added to the type needs a case here too, or default would answer for it
// with the session state.
class OpenVPNRecord final : public cel::Record {
 public:
  explicit OpenVPNRecord(const OpenVPNContext* c) : c_(c) {}
  const RecordType& Type() const override { return *OpenVPNContextType(); }
  Value Field(size_t i) const override {
    switch (i) {
      case 0:
        return Value::BorrowedString(*c_->CommonName);
      case 1:
        return Value::BorrowedString(*c_->IP);
      default:
        return Value::BorrowedString(*c_->SessionState);
    }
  }

 private:
  const OpenVPNContext* c_;
};

class TokenRecord final : public cel::Record {
 public:
  explicit TokenRecord(const TokenContext* c) : c_(c) {}
  const RecordType& Type() const override { return *TokenContextType(); }
  // The claims go out as a cel::Value of their own, while ip is borrowed from the string behind
  // the pointer.
  Value Field(size_t i) const override { return i == 0 ? c_->Claims : Value::BorrowedString(*c_->IP); }

 private:
  const TokenContext* c_;
};

class UserRecord final : public cel::Record {
 public:
  explicit UserRecord(const UserContext* c) : c_(c) {}
  const RecordType& Type() const override { return *UserContextType(); }
  Value Field(size_t i) const override {
    switch (i) {
      case 0:
        return Value::BorrowedString(*c_->Email);
      case 1:
        return Value::BorrowedString(*c_->Subject);
      case 2:
        return Value::BorrowedString(*c_->Username);
      case 3:
        // Groups and Roles are handed on as pointers, unlike the strings above, which are
        // dereferenced here.
        return Value::BorrowedStringList(c_->Groups);
      default:
        return Value::BorrowedStringList(c_->Roles);
    }
  }

 private:
  const UserContext* c_;
};

// The record objects live beside the contexts: one allocation per view.
template <typename R, typename C>
std::shared_ptr<const cel::Record> View(const C* c) {
  // The view stores the bare pointer c, so holding the shared_ptr keeps neither the context struct
  // nor the strings behind it alive.
  return std::make_shared<const R>(c);
}

}  // namespace

const std::shared_ptr<const RecordType>& AuthContextType() {
  // A function-local static is built once, on first use, even with concurrent callers, so the
  // returned reference stays valid and callers share one type object.
  static const auto t = MakeType("lantora.AuthContext", {{"mode", Type::String()}});
  return t;
}

const std::shared_ptr<const RecordType>& OpenVPNContextType() {
  static const auto t =
      MakeType("lantora.OpenVPNContext",
               {{"commonName", Type::String()}, {"ip", Type::String()}, {"sessionState", Type::String()}});
  return t;
}

const std::shared_ptr<const RecordType>& TokenContextType() {
  static const auto t = MakeType("lantora.TokenContext", {{"claims", Claims::CELType()}, {"ip", Type::String()}});
  return t;
}

const std::shared_ptr<const RecordType>& UserContextType() {
  // This order fixes the indexes that UserRecord::Field switches on; swapping email and subject
  // here alone would swap their values in expressions.
  static const auto t = MakeType("lantora.UserContext", {{"email", Type::String()},
                                                         {"subject", Type::String()},
                                                         {"username", Type::String()},
                                                         {"groups", Type::List(Type::String())},
                                                         {"roles", Type::List(Type::String())}});
  return t;
}

std::shared_ptr<const cel::Record> NewRecord(const AuthContext* c) { return View<AuthRecord>(c); }
std::shared_ptr<const cel::Record> NewRecord(const OpenVPNContext* c) { return View<OpenVPNRecord>(c); }
std::shared_ptr<const cel::Record> NewRecord(const TokenContext* c) { return View<TokenRecord>(c); }
std::shared_ptr<const cel::Record> NewRecord(const UserContext* c) { return View<UserRecord>(c); }

// Recurses through arrays and objects, copying strings and keys so that the result does not depend
// on v staying alive.
Value JSONToCEL(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return Value::Null();
    case boost::json::kind::bool_:
      return Value::Bool(v.get_bool());
    case boost::json::kind::int64:
      // Integers beyond 2^53 can lose precision: 9007199254740993 becomes 9007199254740992.
      return Value::Double(static_cast<double>(v.get_int64()));
    case boost::json::kind::uint64:
      return Value::Double(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_:
      return Value::Double(v.get_double());
    case boost::json::kind::string:
      return Value::String(std::string(v.get_string()));
    case boost::json::kind::array: {
      std::vector<Value> items;
      items.reserve(v.get_array().size());
      for (const auto& item : v.get_array()) items.push_back(JSONToCEL(item));
      return Value::List(std::move(items));
    }
    case boost::json::kind::object: {
      std::vector<std::pair<Value, Value>> entries;
      entries.reserve(v.get_object().size());
      for (const auto& [key, item] : v.get_object()) {
        entries.emplace_back(Value::String(std::string(key)), JSONToCEL(item));
      }
      return Value::Map(std::move(entries));
    }
  }
  // The switch returns for each kind it lists; this line gives the function a result for a value
  // outside them.
  return Value::Null();
}

// Builds entries as the object case of JSONToCEL does, but wraps the top-level map in Claims.
// Nested objects stay plain maps.
Value NewClaims(const boost::json::object& claims) {
  std::vector<std::pair<Value, Value>> entries;
  entries.reserve(claims.size());
  for (const auto& [key, item] : claims) entries.emplace_back(Value::String(std::string(key)), JSONToCEL(item));
  return Value::Map(std::make_shared<const Claims>(Value::Map(std::move(entries))));
}

const Value& EmptyClaims() {
  static const Value v = NewClaims(boost::json::object());
  return v;
}

Status AddTypes(cel::Env& env) {
  // Taking these addresses is valid because the type functions return references to statics. The
  // first failure ends the loop, and the error names that type.
  for (const auto* type : {&AuthContextType(), &OpenVPNContextType(), &TokenContextType(), &UserContextType()}) {
    if (auto st = env.AddRecordType(*type); !st)
      return Fail("create descriptor for {}: {}", (*type)->Name(), st.error());
  }
  return {};
}

}  // namespace lantora::oauth2::lantora
