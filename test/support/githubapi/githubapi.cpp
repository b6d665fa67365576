/*
 * Answers user, organization and team requests from records keyed by access token, behind a TLS
 * server that presents itself under the public API host name. serve tries the override first, then
 * checks target and method, turns the bearer token into a user, and only then looks at the path,
 * so an unknown path with a bad token gets 401 rather than 404. Both list paths build their whole
 * list first and share one paging step that cuts out a slice and writes the Link header. Setters
 * and serve share state under mu_, which is released while a test's hook runs.
 */
#include "test/support/githubapi/githubapi.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

namespace lantora::testsupport {

namespace {

constexpr const char* kBase = "https://api.github.com";

boost::json::value orNull(const std::string& s) {
  if (s.empty()) return nullptr;
  return boost::json::value(s);
}

// Used for the organization list and inside team records; the caller chooses the id.
boost::json::object orgRecord(const std::string& login, int64_t id) {
  return {{"login", login},
          {"id", id},
          {"node_id", "O_" + std::to_string(id)},
          {"url", std::string(kBase) + "/orgs/" + login},
          {"description", nullptr}};
}

}  // namespace

GitHubAPI::GitHubAPI() {
  ServerOptions opts;
  opts.tls = true;
  opts.dns_names = {"api.github.com"};
  server_ = std::make_unique<HTTPServer>([this](const ServerRequest& req) { return serve(req); }, opts);
}

void GitHubAPI::AddUser(const std::string& accessToken, GitHubUser user) {
  std::lock_guard lock(mu_);
  // Adding the same token again replaces its user.
  users_[accessToken] = std::move(user);
}

void GitHubAPI::SetDefaultPageSize(int n) {
  std::lock_guard lock(mu_);
  // serve divides by this value when a request names no per_page, so n has to be at least 1.
  pageSize_ = n;
}

void GitHubAPI::SetOverride(Override fn) {
  std::lock_guard lock(mu_);
  override_ = std::move(fn);
}

void GitHubAPI::SetTokenResolver(std::function<std::string(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  resolve_ = std::move(fn);
}

std::string GitHubAPI::ConnectTo() const { return "api.github.com:443:127.0.0.1:" + std::to_string(server_->Port()); }

std::vector<std::string> GitHubAPI::Targets() const {
  std::vector<std::string> out;
  for (const auto& r : server_->Requests()) out.push_back(r.target);
  return out;
}

ServerResponse GitHubAPI::ErrorAnswer(int status, const std::string& message) {
  ServerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.body = boost::json::serialize(
      boost::json::object{{"message", message}, {"documentation_url", "https://docs.github.com/rest"}});
  return r;
}

ServerResponse GitHubAPI::JSONAnswer(std::string body, const std::string& link) {
  ServerResponse r;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  if (!link.empty()) r.headers.emplace_back("Link", link);
  r.body = std::move(body);
  return r;
}

ServerResponse GitHubAPI::serve(const ServerRequest& req) {
  std::unique_lock lock(mu_);
  if (override_) {
    Override fn = override_;
    // Released so that the override may call setters of this object; with the lock held, that
    // would deadlock. The copy stays valid if SetOverride runs meanwhile.
    lock.unlock();
    if (auto r = fn(req)) return *r;
    lock.lock();
  }
  auto url = boost::urls::parse_origin_form(req.target);
  if (!url) return ErrorAnswer(400, "Problems parsing JSON");
  std::string path(url->path());
  if (req.method != "GET") return ErrorAnswer(404, "Not Found");

  const std::string auth = req.Header("Authorization");
  std::string key = auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
  if (resolve_ && !key.empty()) {
    auto resolve = resolve_;
    lock.unlock();
    key = resolve(key);
    lock.lock();
  }
  // An empty key, whether from a missing bearer token or a resolver's refusal, is never looked up.
  // The search follows the last unlock, so the reference to the user below stays valid until the
  // answer is returned.
  auto user = key.empty() ? users_.end() : users_.find(key);
  if (user == users_.end()) return ErrorAnswer(401, "Bad credentials");
  const GitHubUser& u = user->second;

  if (path == "/user") {
    boost::json::object o{{"login", u.login},          {"id", u.id},
                          {"node_id", "U_" + u.login}, {"type", "User"},
                          {"name", orNull(u.name)},    {"email", orNull(u.email)}};
    return JSONAnswer(boost::json::serialize(o));
  }

  boost::json::array all;
  if (path == "/user/orgs") {
    // Ids follow the position in the list, so the first organization gets 101, and reordering orgs
    // changes them.
    int64_t id = 100;
    for (const auto& org : u.orgs) all.push_back(orgRecord(org, ++id));
  } else if (path == "/user/teams") {
    // The first team gets id 501 and its organization 5010, so an organization has a different id
    // here than in /user/orgs.
    int64_t id = 500;
    for (const auto& [org, slug] : u.teams) {
      ++id;
      all.push_back(boost::json::object{{"id", id},
                                        {"slug", slug},
                                        {"name", slug},
                                        {"privacy", "closed"},
                                        {"organization", orgRecord(org, id * 10)}});
    }
  } else {
    return ErrorAnswer(404, "Not Found");
  }

  int perPage = pageSize_;
  int page = 1;
  for (auto param : url->params()) {
    // Only a requested size is clamped to 1 through 100; the default is used as set. If a
    // parameter is repeated, the last one wins.
    if (param.key == "per_page") perPage = std::max(1, std::min(100, std::atoi(param.value.c_str())));
    if (param.key == "page") page = std::max(1, std::atoi(param.value.c_str()));
  }
  const int total = static_cast<int>(all.size());
  // Rounds up: 65 entries at 30 per page give 94 / 30 = 3 pages. An empty list still counts as one
  // page.
  const int lastPage = std::max(1, (total + perPage - 1) / perPage);
  boost::json::array slice;
  // Page 3 of those 65 entries covers indexes 60 to 64. A page past the end starts beyond total
  // and yields an empty array.
  for (int i = (page - 1) * perPage; i < std::min(total, page * perPage); ++i) slice.push_back(all[i]);

  // GitHub sends Link only when there is more than one page; the page
  // numbers ride along with per_page when the request named it.
  std::string link;
  if (lastPage > 1) {
    auto pageURL = [&](int n) {
      std::string q = std::string(kBase) + path + "?";
      // A requested per_page equal to the default is left out, and the links still lead to the
      // same slices.
      if (perPage != pageSize_) q += "per_page=" + std::to_string(perPage) + "&";
      return q + "page=" + std::to_string(n);
    };
    auto add = [&](int n, const char* rel) {
      if (!link.empty()) link += ", ";
      link += "<" + pageURL(n) + ">; rel=\"" + rel + "\"";
    };
    // Page 2 of 3 gets all four links: prev 1, next 3, last 3, first 1. The first page has only
    // next and last, the final one only prev and first.
    if (page > 1) add(page - 1, "prev");
    if (page < lastPage) add(page + 1, "next");
    if (page < lastPage) add(lastPage, "last");
    if (page > 1) add(1, "first");
  }
  return JSONAnswer(boost::json::serialize(slice), link);
}

}  // namespace lantora::testsupport
