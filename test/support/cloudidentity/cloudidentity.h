// A stand-in for Google's Cloud Identity groups API on a loopback TLS port:
// "GET /v1/groups/{id}/memberships" paged with pageSize/pageToken (opaque
// tokens, "nextPageToken" only while more follow) and
// "GET /v1/groups/{id}/memberships:checkTransitiveMembership" with a
// "member_key_id == '...'" query over nested groups. Errors come as Google's
// JSON error records; a group the caller may not see (or that does not exist)
// answers 403 with an "Error(4001):" message, as the real API does. Clients
// reach it by mapping cloudidentity.googleapis.com:443 to its port
// (ConnectTo) and trusting CAFile. Overrides script faults.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test/support/httpserver/server.h"

namespace lantora::testsupport {

struct CloudIdentityMember {
  std::string id;     // the user's unique ID (the ID token's "sub")
  std::string email;  // the member key
};

class CloudIdentity {
 public:
  using Override = std::function<std::optional<ServerResponse>(const ServerRequest&)>;

  CloudIdentity();

  void AddToken(const std::string& accessToken);
  // Accepts, besides the added ones, the tokens check approves (tokens an
  // authorization server of the test issues at run time). Called without
  // the stub's lock.
  void SetTokenCheck(std::function<bool(const std::string& accessToken)> check);
  // A group with direct members and nested groups (members transitively).
  void AddGroup(const std::string& id, std::vector<CloudIdentityMember> members,
                std::vector<std::string> nestedGroups = {});
  // Memberships per page when the request names no pageSize.
  void SetDefaultPageSize(int n);
  void SetOverride(Override fn);

  std::string ConnectTo() const;
  std::string CAFile() const { return server_->CAFile(); }
  std::vector<std::string> Targets() const;

  // Google's error record: {"error": {"code", "message", "status"}}.
  static ServerResponse ErrorAnswer(int status, const std::string& message, const std::string& statusName);
  static ServerResponse JSONAnswer(std::string body);

 private:
  struct Group {
    std::vector<CloudIdentityMember> members;
    std::vector<std::string> nested;
  };
  ServerResponse serve(const ServerRequest& req);
  bool isMember(const std::string& group, const std::string& key, std::set<std::string>& seen) const;

  mutable std::mutex mu_;
  std::set<std::string> tokens_;
  std::map<std::string, Group> groups_;
  int pageSize_ = 200;
  Override override_;
  std::function<bool(const std::string&)> check_;
  std::unique_ptr<HTTPServer> server_;
};

}  // namespace lantora::testsupport
