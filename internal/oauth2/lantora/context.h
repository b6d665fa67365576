// The native record types that login expressions see as `auth`, `openvpn`,
// `token` and `user`, and the claims map wrapper.
#pragma once

#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/cel/cel.h"
#include "internal/platform/errors/error.h"

namespace lantora::oauth2::lantora {

namespace cel = platform::cel;

// The field lists, as CEL sees them. Each Record refers to strings owned by
// the activation that created it, so it must not outlive that evaluation.
struct AuthContext {
  const std::string* Mode;  // "mode"
};

struct OpenVPNContext {
  const std::string* CommonName;    // "commonName"
  const std::string* IP;            // "ip"
  const std::string* SessionState;  // "sessionState"
};

struct TokenContext {
  cel::Value Claims;      // "claims": map(string, dyn)
  const std::string* IP;  // "ip"
};

struct UserContext {
  const std::string* Email;                // "email"
  const std::string* Subject;              // "subject"
  const std::string* Username;             // "username"
  const std::vector<std::string>* Groups;  // "groups"
  const std::vector<std::string>* Roles;   // "roles"
};

// The registered record types ("lantora.AuthContext", ...).
const std::shared_ptr<const cel::RecordType>& AuthContextType();
const std::shared_ptr<const cel::RecordType>& OpenVPNContextType();
const std::shared_ptr<const cel::RecordType>& TokenContextType();
const std::shared_ptr<const cel::RecordType>& UserContextType();

// Record views over the context structs; the structs must outlive them.
std::shared_ptr<const cel::Record> NewRecord(const AuthContext* c);
std::shared_ptr<const cel::Record> NewRecord(const OpenVPNContext* c);
std::shared_ptr<const cel::Record> NewRecord(const TokenContext* c);
std::shared_ptr<const cel::Record> NewRecord(const UserContext* c);

// Claims wraps a CEL map and always reports itself as map(string, dyn);
// every lookup is delegated to the wrapped map.
class Claims final : public cel::MapImpl {
 public:
  explicit Claims(cel::Value map) : map_(std::move(map)) {}
  static cel::Type CELType() { return cel::Type::Map(cel::Type::String(), cel::Type::Dyn()); }
  size_t Size() const override { return map_.MapValue().Size(); }
  cel::Value KeyAt(size_t i) const override { return map_.MapValue().KeyAt(i); }
  cel::Value ValueAt(size_t i) const override { return map_.MapValue().ValueAt(i); }
  std::optional<cel::Value> Find(const cel::Value& key) const override { return map_.MapValue().Find(key); }
  const cel::Value& Value() const { return map_; }

 private:
  cel::Value map_;
};

// JSONToCEL converts decoded JSON: numbers become doubles (the language's
// JSON mapping), objects maps with string keys, arrays lists.
cel::Value JSONToCEL(const boost::json::value& v);
// NewClaims converts a claims object into a Claims map value.
cel::Value NewClaims(const boost::json::object& claims);
// EmptyClaims is the shared empty claims map.
const cel::Value& EmptyClaims();

// AddTypes registers the four record types.
// Errors: "create descriptor for %s: %w".
Status AddTypes(cel::Env& env);

}  // namespace lantora::oauth2::lantora
