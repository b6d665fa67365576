/*
 * Answers group membership requests out of in-memory maps that a test fills, behind a TLS server
 * that presents itself under the public host name. A request passes through serve in a fixed
 * order: the override, the bearer token, the path and group, then either the transitive membership
 * check or the paged listing. Setters run on the test's thread while serve runs on connection
 * threads, so the tokens, groups and hooks are used under mu_. Hooks supplied by the test are
 * copied under that lock and called without it.
 */
#include "test/support/cloudidentity/cloudidentity.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

namespace lantora::testsupport {

namespace {

// Page tokens are opaque to clients; these carry the group and the offset
// behind a prefix so that a made-up token is refused.
std::string pageToken(const std::string& group, size_t offset) {
  return "CiQ" + std::to_string(offset) + "_" + group + "=";
}

// Undoes pageToken for the same group; a token made for another group fails the suffix test. For
// group g1, CiQ200_g1= has 10 characters, and 10 - 3 - 2 - 2 leaves the 3 digits 200. The prefix
// holds no underscore, so prefix and suffix cannot overlap and the length cannot go below zero.
std::optional<size_t> offsetOf(const std::string& token, const std::string& group) {
  if (!token.starts_with("CiQ") || !token.ends_with("_" + group + "=")) return std::nullopt;
  std::string digits = token.substr(3, token.size() - 3 - group.size() - 2);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoul(digits);
}

ServerResponse permissionDenied(const std::string& group) {
  return CloudIdentity::ErrorAnswer(
      403, "Error(4001): Permission denied for resource groups/" + group + " (or it may not exist).",
      "PERMISSION_DENIED");
}

}  // namespace

CloudIdentity::CloudIdentity() {
  ServerOptions opts;
  opts.tls = true;
  opts.dns_names = {"cloudidentity.googleapis.com"};
  // The handler captures this, so it relies on the object staying in place. server_ is declared
  // last, which means it is destroyed before the mutex and maps that the handler uses.
  server_ = std::make_unique<HTTPServer>([this](const ServerRequest& req) { return serve(req); }, opts);
}

void CloudIdentity::AddToken(const std::string& accessToken) {
  std::lock_guard lock(mu_);
  tokens_.insert(accessToken);
}

// Adding an id again replaces the group. Nested ids are not checked here, so groups may be added
// in any order and may refer to each other in a circle.
void CloudIdentity::AddGroup(const std::string& id, std::vector<CloudIdentityMember> members,
                             std::vector<std::string> nestedGroups) {
  std::lock_guard lock(mu_);
  groups_[id] = Group{std::move(members), std::move(nestedGroups)};
}

void CloudIdentity::SetDefaultPageSize(int n) {
  std::lock_guard lock(mu_);
  pageSize_ = n;
}

void CloudIdentity::SetOverride(Override fn) {
  std::lock_guard lock(mu_);
  override_ = std::move(fn);
}

void CloudIdentity::SetTokenCheck(std::function<bool(const std::string&)> check) {
  std::lock_guard lock(mu_);
  check_ = std::move(check);
}

// The host matches the dns_names entry from the constructor, so the certificate is valid for the
// name the client believes it is calling.
std::string CloudIdentity::ConnectTo() const {
  return "cloudidentity.googleapis.com:443:127.0.0.1:" + std::to_string(server_->Port());
}

std::vector<std::string> CloudIdentity::Targets() const {
  std::vector<std::string> out;
  for (const auto& r : server_->Requests()) out.push_back(r.target);
  return out;
}

ServerResponse CloudIdentity::ErrorAnswer(int status, const std::string& message, const std::string& statusName) {
  ServerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json; charset=UTF-8"}};
  r.body = boost::json::serialize(boost::json::object{
      {"error", boost::json::object{{"code", status}, {"message", message}, {"status", statusName}}}});
  return r;
}

ServerResponse CloudIdentity::JSONAnswer(std::string body) {
  ServerResponse r;
  r.headers = {{"Content-Type", "application/json; charset=UTF-8"}};
  r.body = std::move(body);
  return r;
}

// Searches depth first, direct members before nested groups. The caller holds mu_ and passes an
// empty seen set.
bool CloudIdentity::isMember(const std::string& group, const std::string& key, std::set<std::string>& seen) const {
  // A group met twice is already searched or still being searched further up the call chain, so
  // false loses no match. Without this, groups nested in a circle would recurse forever.
  if (!seen.insert(group).second) return false;
  auto g = groups_.find(group);
  // A nested id that was never added counts as a group without members.
  if (g == groups_.end()) return false;
  for (const auto& m : g->second.members) {
    if (m.email == key || m.id == key) return true;
  }
  for (const auto& nested : g->second.nested) {
    if (isMember(nested, key, seen)) return true;
  }
  return false;
}

ServerResponse CloudIdentity::serve(const ServerRequest& req) {
  std::unique_lock lock(mu_);
  if (override_) {
    Override fn = override_;
    // std::mutex is not recursive, so an override that calls a setter of this object would
    // deadlock if the lock were still held. The copy keeps the function alive if SetOverride
    // replaces it meanwhile.
    lock.unlock();
    if (auto r = fn(req)) return *r;
    lock.lock();
  }
  const std::string auth = req.Header("Authorization");
  bool known = auth.starts_with("Bearer ") && tokens_.contains(auth.substr(7));
  // The check is asked only about bearer tokens that AddToken did not register.
  if (!known && check_ && auth.starts_with("Bearer ")) {
    auto check = check_;
    lock.unlock();
    known = check(auth.substr(7));
    lock.lock();
  }
  if (!known) {
    return ErrorAnswer(401,
                       "Request had invalid authentication credentials. Expected OAuth 2 access token, login cookie "
                       "or other valid authentication credential.",
                       "UNAUTHENTICATED");
  }
  auto url = boost::urls::parse_origin_form(req.target);
  if (!url || req.method != "GET") return ErrorAnswer(404, "Method not found.", "NOT_FOUND");
  std::string path = url->path();
  constexpr std::string_view kPrefix = "/v1/groups/";
  if (!path.starts_with(kPrefix)) return ErrorAnswer(404, "Method not found.", "NOT_FOUND");
  std::string rest = path.substr(kPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return ErrorAnswer(404, "Method not found.", "NOT_FOUND");
  std::string group = rest.substr(0, slash);
  // The method keeps its leading slash: /v1/groups/g1/memberships gives group g1 and method
  // /memberships.
  std::string method = rest.substr(slash);
  std::map<std::string, std::string> params;
  for (auto p : url->params()) params[p.key] = p.value;

  // Looked up after the last unlock, so the iterator stays valid: the lock is held from here until
  // the answer is built.
  auto g = groups_.find(group);
  if (g == groups_.end()) return permissionDenied(group);

  if (method == "/memberships:checkTransitiveMembership") {
    const std::string query = params["query"];
    constexpr std::string_view kKey = "member_key_id == '";
    // The prefix is 18 characters, so 20 is the shortest query with a one-character key. The size
    // test also refuses the bare prefix, whose opening quote would pass as the closing one and
    // make the key length below wrap around.
    if (!query.starts_with(kKey) || !query.ends_with("'") || query.size() < kKey.size() + 2) {
      return ErrorAnswer(400, "Request contains an invalid argument.", "INVALID_ARGUMENT");
    }
    std::string key = query.substr(kKey.size(), query.size() - kKey.size() - 1);
    std::set<std::string> seen;
    // Proto3 JSON leaves out false values.
    if (!isMember(group, key, seen)) return JSONAnswer("{}");
    return JSONAnswer(R"({"hasMembership":true})");
  }
  if (method != "/memberships") return ErrorAnswer(404, "Method not found.", "NOT_FOUND");

  size_t pageSize = static_cast<size_t>(pageSize_);
  // Clamped to 1 through 1000: 5000 becomes 1000, and 0 or text without a leading number becomes
  // 1.
  if (params.contains("pageSize")) pageSize = std::max(1, std::min(1000, std::atoi(params["pageSize"].c_str())));
  size_t offset = 0;
  if (params.contains("pageToken")) {
    auto o = offsetOf(params["pageToken"], group);
    if (!o) return ErrorAnswer(400, "Request contains an invalid argument.", "INVALID_ARGUMENT");
    offset = *o;
  }
  // The listing covers direct members only; nested groups count only in the transitive check.
  const auto& members = g->second.members;
  boost::json::array list;
  for (size_t i = offset; i < std::min(members.size(), offset + pageSize); ++i) {
    list.push_back(boost::json::object{{"name", "groups/" + group + "/memberships/" + members[i].id},
                                       {"preferredMemberKey", boost::json::object{{"id", members[i].email}}},
                                       {"roles", boost::json::array{boost::json::object{{"name", "MEMBER"}}}},
                                       {"type", "USER"}});
  }
  boost::json::object page;
  if (!list.empty()) page["memberships"] = std::move(list);
  // With 450 members and pages of 200, offsets 0 and 200 yield a token, while 400 does not because
  // 600 is past the end.
  if (offset + pageSize < members.size()) page["nextPageToken"] = pageToken(group, offset + pageSize);
  return JSONAnswer(boost::json::serialize(page));
}

}  // namespace lantora::testsupport
