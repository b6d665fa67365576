#include "internal/oauth2/providers/google/google.h"

#include <cctype>
#include <set>

#include <boost/json/value.hpp>

#include "internal/oauth2/providers/github/apicall.h"
#include "internal/platform/text/quote.h"

namespace lantora::oauth2::providers::google {

namespace {

// A decoded 200 answer with its text for messages.
struct Answer {
  boost::json::value json;
  std::string body;
};

Error decodeError(const std::string& url, const std::string& body, const Error& cause) {
  return Errorf("unable to decode JSON from Google API {}: '{}': {}", url, body, cause);
}

// A group ID goes into the path as one segment, whatever it holds.
std::string escapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned because std::isalnum is undefined for negative values and
  // because the high half serves as an index. A "/" (0x2F) becomes "%2F", so "a/b" stays one path
  // segment as "a%2Fb"; non-ASCII text is encoded byte by byte.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The answer of one request: its JSON for a 200; for any other status either
// "no membership" (an "Error(4001):" answer, nullopt) or an error.
Result<std::optional<Answer>> getAPI(const Context& ctx, const platform::httpclient::Client& client,
                                     const std::string& url, const std::string& token) {
  LANTORA_ASSIGN_OR_RETURN(auto answer, github::GetAPI(ctx, client, "Google", url, token));
  if (answer.status != 200) {
    std::string message;
    if (answer.body.starts_with('{')) {
      // A malformed error record leaves the raw body as the message.
      if (auto v = github::ParseJSON(answer.body); v && v->is_object()) {
        if (const auto* err = github::Member(v->get_object(), "error"); err && err->is_object()) {
          if (auto m = github::StringMember(err->get_object(), "message", true); m && *m) message = **m;
        }
      }
    }
    if (message.starts_with("Error(4001):")) return std::optional<Answer>();
    if (message.empty()) message = answer.body;
    if (answer.truncated) message += " [truncated]";
    return Fail(platform::httpclient::StatusError(
        answer.status,
        Errorf("error from Google API {}: http status code: {}; message: {}", url, answer.status, message)));
  }
  auto json = github::ParseJSON(answer.body);
  if (!json) return std::unexpected(decodeError(url, answer.body, json.error()));
  return std::optional<Answer>(Answer{std::move(*json), std::move(answer.body)});
}

}  // namespace

Status Provider::CheckUser(const Context& ctx, const state::State& state, const types::UserInfo& user,
                           const types::Tokens* tokens) const {
  return generic_.CheckUser(ctx, state, user, tokens);
}

Result<types::ProviderConfig> Provider::GetProviderConfig() const {
  LANTORA_ASSIGN_OR_RETURN(auto pc, generic_.GetProviderConfig());
  const config::Config& conf = generic_.Config();
  if (conf.OAuth2.Refresh.Enabled && conf.OAuth2.Refresh.ValidateUser) {
    pc.AuthCodeOptions.emplace_back("access_type", "offline");
    pc.AuthCodeOptions.emplace_back("prompt", "consent");
  }
  pc.Scopes = {"email", "profile", "openid"};
  if (!conf.OAuth2.Validate.Groups.empty()) pc.Scopes.emplace_back(kGroupsReadOnlyScope);
  return pc;
}

Result<std::string> Provider::GetRefreshToken(const types::Tokens* tokens) const {
  return generic_.GetRefreshToken(tokens);
}

Result<types::Tokens> Provider::Refresh(const Context& ctx, const platform::oidc::RelyingParty& rp,
                                        const std::string& refreshToken, const std::string& nonce) const {
  return generic_.Refresh(ctx, rp, refreshToken, nonce);
}

Status Provider::RevokeRefreshToken(const Context& ctx, const platform::oidc::RelyingParty& rp,
                                    const std::string& refreshToken) const {
  return generic_.RevokeRefreshToken(ctx, rp, refreshToken);
}

Result<types::UserInfo> Provider::GetUser(const Context& ctx, const platform::log::Logger& logger,
                                          const types::Tokens* tokens, const types::UserInfo* given) const {
  LANTORA_ASSIGN_OR_RETURN(auto user, generic_.GetUser(ctx, logger, tokens, given));
  const auto& required = generic_.Config().OAuth2.Validate.Groups;
  if (required.empty()) return user;
  const std::string token = tokens != nullptr ? tokens->AccessToken : std::string();
  if (token.empty()) return Fail("access token is empty");
  std::vector<std::string> groups;
  for (const auto& group : required) {
    LANTORA_ASSIGN_OR_RETURN(auto member, isMember(ctx, token, group, user));
    if (member) groups.push_back(group);
  }
  user.Groups = std::move(groups);
  return user;
}

Result<bool> Provider::isMember(const Context& ctx, const std::string& token, const std::string& group,
                                const types::UserInfo& user) const {
  const std::string base = "https://" + std::string(kAPIHost) + "/v1/groups/" + escapeSegment(group) + "/memberships";
  if (generic_.Config().Provider.Google.Validate.GroupsTransitive) {
    const std::string& key = user.Email.empty() ? user.Subject : user.Email;
    // The key is put between quotes in the API's query language: a value
    // that could end the quotes is not asked about.
    if (key.empty() || key.find_first_of("'\\") != std::string::npos) {
      return Fail("cannot check Google group membership of member key {}", platform::text::Quote(key));
    }
    const std::string url = base + ":checkTransitiveMembership?query=" +
                            platform::httpclient::QueryEscape("member_key_id == '" + key + "'");
    LANTORA_ASSIGN_OR_RETURN(auto json, getAPI(ctx, client_, url, token));
    if (!json) return false;
    auto record = github::ObjectOf(json->json, "transitive membership");
    if (!record) return std::unexpected(decodeError(url, json->body, record.error()));
    const boost::json::value* has = github::Member(**record, "hasMembership");
    if (has == nullptr) return false;  // false values are left out of the answer
    if (!has->is_bool()) {
      return std::unexpected(
          decodeError(url, json->body, Errorf("cannot read {} into field hasMembership of type bool", JSONType(*has))));
    }
    return has->get_bool();
  }

  if (user.Subject.empty()) return Fail("cannot check Google group membership without a subject");
  const std::string want = "groups/" + group + "/memberships/" + user.Subject;
  std::set<std::string> seenTokens;
  std::string url = base;
  for (int pages = 1;; ++pages) {
    LANTORA_ASSIGN_OR_RETURN(auto json, getAPI(ctx, client_, url, token));
    if (!json) return false;
    auto record = github::ObjectOf(json->json, "membership page");
    if (!record) return std::unexpected(decodeError(url, json->body, record.error()));
    if (const boost::json::value* list = github::Member(**record, "memberships")) {
      auto items = github::ArrayOf(*list, "field memberships");
      if (!items) return std::unexpected(decodeError(url, json->body, items.error()));
      for (const auto& item : **items) {
        auto m = github::ObjectOf(item, "membership");
        if (!m) return std::unexpected(decodeError(url, json->body, m.error()));
        auto name = github::StringMember(**m, "name", false);
        if (!name) return std::unexpected(decodeError(url, json->body, name.error()));
        if (*name && **name == want) return true;
      }
    }
    auto next = github::StringMember(**record, "nextPageToken", true);
    if (!next) return std::unexpected(decodeError(url, json->body, next.error()));
    if (!*next || (*next)->empty()) return false;
    // A token seen before would walk the same pages again.
    if (!seenTokens.insert(**next).second) return Fail("Google API pagination repeats page token at {}", url);
    if (pages >= kMaxPages)
      return Fail("Google API membership list of group {} has more than {} pages", group, kMaxPages);
    url = base + "?pageToken=" + platform::httpclient::QueryEscape(**next);
  }
}

}  // namespace lantora::oauth2::providers::google
