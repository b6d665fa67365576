// A stand-in for GitHub's REST API on a loopback TLS port: "/user",
// "/user/orgs" and "/user/teams" for the users it knows by access token,
// lists paged with per_page/page and "Link" headers (rel="next", "last",
// "first", "prev" with absolute URLs on api.github.com), and GitHub's JSON
// error answers (401 bad credentials, 404 not found). Clients reach it by
// mapping api.github.com:443 to its port (ConnectTo) and trusting CAFile.
// Answer overrides script faults: error statuses, oversized, cut-off, slow
// or malformed answers, odd Link headers, redirects.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test/support/httpserver/server.h"

namespace lantora::testsupport {

struct GitHubUser {
  int64_t id = 0;
  std::string login;
  std::string name;   // empty: sent as null
  std::string email;  // empty: sent as null (a hidden address)
  std::vector<std::string> orgs;
  std::vector<std::pair<std::string, std::string>> teams;  // organization login, team slug
};

class GitHubAPI {
 public:
  // An override sees every request first; nullopt lets the API answer.
  using Override = std::function<std::optional<ServerResponse>(const ServerRequest&)>;

  GitHubAPI();

  void AddUser(const std::string& accessToken, GitHubUser user);
  // Entries per page when the request names no per_page (GitHub: 30).
  void SetDefaultPageSize(int n);
  void SetOverride(Override fn);
  // Maps a presented access token to the key AddUser took (for tokens an
  // authorization server of the test issues at run time); "" refuses it.
  // Unset: the token itself is the key. Called without the stub's lock.
  void SetTokenResolver(std::function<std::string(const std::string& accessToken)> fn);

  // "api.github.com:443:127.0.0.1:<port>"
  std::string ConnectTo() const;
  std::string CAFile() const { return server_->CAFile(); }
  // Request targets as sent ("/user/orgs?page=2"), in order.
  std::vector<std::string> Targets() const;
  std::vector<ServerRequest> Requests() const { return server_->Requests(); }

  // GitHub's JSON error answer: {"message": ..., "documentation_url": ...}.
  static ServerResponse ErrorAnswer(int status, const std::string& message);
  // A JSON answer with status 200 and the given Link header (none if empty).
  static ServerResponse JSONAnswer(std::string body, const std::string& link = "");

 private:
  ServerResponse serve(const ServerRequest& req);

  mutable std::mutex mu_;
  std::map<std::string, GitHubUser> users_;
  int pageSize_ = 30;
  Override override_;
  std::function<std::string(const std::string&)> resolve_;
  std::unique_ptr<HTTPServer> server_;
};

}  // namespace lantora::testsupport
