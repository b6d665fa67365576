// The GitHub and Google providers' reading of API answers, on arbitrary
// answers. Input: the mode ("github", "google-direct" or
// "google-transitive") on the first line, then the answers in request order,
// separated by a line "===". An answer is a status line, header lines
// ("Name: value"), an empty line and the body; once the answers run out the
// last one is given again. The answers reach the provider through the
// daemon's own client (its redirect rule and body limits), so whatever they
// hold: no request leaves the API host, every page walk ends, and a user
// that comes back is a sound one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "fuzz/support/answers.h"
#include "internal/oauth2/providers/github/github.h"
#include "internal/oauth2/providers/google/google.h"
#include "internal/utils/redirect.h"

namespace {

using namespace lantora;
namespace httpclient = platform::httpclient;

using fuzzsupport::Answer;

// Answers requests in order; traps on a request the providers must never make.
class ScriptedTransport final : public httpclient::Transport {
 public:
  ScriptedTransport(std::vector<Answer> answers, std::string_view host) : answers_(std::move(answers)), host_(host) {}

  Result<httpclient::Response> RoundTrip(const Context&, httpclient::Request& req,
                                         const httpclient::Options& opts) override {
    // Where the transport connects, read as libcurl reads the URL.
    auto u = httpclient::ParseURL(req.url);
    if (!u || u->scheme != "https" || !boost::algorithm::iequals(u->hostname, host_) ||
        (u->host != u->hostname && u->host != u->hostname + ":443")) {
      __builtin_trap();
    }
    if (req.headers.Get("Authorization") != "Bearer tok") __builtin_trap();
    const Answer& a = answers_[std::min(requests_, answers_.size() - 1)];
    ++requests_;
    return fuzzsupport::Respond(a, req, opts);
  }

  size_t Requests() const { return requests_; }
  size_t Answers() const { return answers_.size(); }

 private:
  std::vector<Answer> answers_;
  std::string host_;
  size_t requests_ = 0;
};

// One request and the redirects the daemon's client follows.
constexpr size_t kMaxRoundTrips = 10;

bool decimal(const std::string& s) {
  if (s.empty() || s.front() == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t lf = input.find('\n');
  if (lf == std::string_view::npos) return 0;
  std::string_view mode = input.substr(0, lf);
  const bool github = mode == "github";
  if (!github && mode != "google-direct" && mode != "google-transitive") return 0;

  auto transport = std::make_shared<ScriptedTransport>(
      fuzzsupport::ParseAnswers(input.substr(lf + 1)),
      github ? oauth2::providers::github::kAPIHost : oauth2::providers::google::kAPIHost);
  httpclient::Client client(transport, std::chrono::seconds(30), utils::CheckOAuth2ProviderRedirect);
  config::Config conf = config::Default();
  const std::vector<std::string> required = {"03a", "03b", "03c"};
  conf.OAuth2.Validate.Groups = required;
  conf.Provider.Google.Validate.GroupsTransitive = mode == "google-transitive";
  platform::log::Logger logger(platform::log::Format::Console, platform::log::Level::Error,
                               std::make_shared<platform::log::StringSink>());
  oauth2::types::Tokens tokens;
  tokens.AccessToken = "tok";

  if (github) {
    auto user =
        oauth2::providers::github::Provider(conf, client).GetUser(Context::Background(), logger, &tokens, nullptr);
    // The user, then at most one page per answer and two more per list once
    // the answers repeat (the repeated link ends the walk); a page takes at
    // most ten round trips (nine redirects on the same host).
    if (transport->Requests() > kMaxRoundTrips * (transport->Answers() + 5)) __builtin_trap();
    if (!user) return 0;
    if (!decimal(user->Subject) || user->Username.empty()) __builtin_trap();
    if (user->Groups && user->Groups->empty()) __builtin_trap();
    if (user->Roles && user->Roles->empty()) __builtin_trap();
    for (const auto& g : user->Groups.value_or(std::vector<std::string>{})) {
      if (g.empty()) __builtin_trap();
    }
    // "organization:team", each part non-empty, so that a role names one team.
    for (const auto& r : user->Roles.value_or(std::vector<std::string>{})) {
      size_t colon = r.find(':');
      if (colon == 0 || colon == std::string::npos || colon + 1 == r.size() ||
          r.find(':', colon + 1) != std::string::npos)
        __builtin_trap();
    }
    return 0;
  }

  auto claims = std::make_shared<oauth2::idtoken::Claims>();
  if (!claims->UnmarshalJSON(R"({"sub":"1001","email":"alice@example.org"})")) std::abort();
  tokens.IDTokenClaims = claims;
  auto user =
      oauth2::providers::google::Provider(conf, client).GetUser(Context::Background(), logger, &tokens, nullptr);
  if (transport->Requests() > kMaxRoundTrips * (transport->Answers() + 2 * required.size())) __builtin_trap();
  if (!user) return 0;
  // The required groups the API confirmed, in configuration order.
  if (!user->Groups) __builtin_trap();
  size_t at = 0;
  for (const auto& g : *user->Groups) {
    while (at < required.size() && required[at] != g) ++at;
    if (at == required.size()) __builtin_trap();
    ++at;
  }
  return 0;
}
