#include "internal/oauth2/providers/github/github.h"

#include <cstdint>
#include <functional>
#include <set>

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "internal/oauth2/providers/github/apicall.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/text/strings.h"

namespace lantora::oauth2::providers::github {

namespace {

std::string apiURL(std::string_view path) { return "https://" + std::string(kAPIHost) + std::string(path); }

// Quotes the body in the message, which is why callers keep the raw text next to the parsed JSON.
Error decodeError(const std::string& url, const std::string& body, const Error& cause) {
  return Errorf("unable to decode JSON from GitHub API {}: '{}': {}", url, body, cause);
}

// One page: the URL check, the request and the limits, the status. A 200
// answer comes back with its decoded JSON and the next page's URL.
struct Page {
  boost::json::value json;
  // Kept after parsing so that a later complaint about the JSON's shape can still quote it.
  std::string body;
  std::string next;
};

Result<Page> getPage(const Context& ctx, const platform::httpclient::Client& client, const std::string& url,
                     const std::string& token) {
  LANTORA_RETURN_IF_ERROR(CheckAPIURL(url));
  LANTORA_ASSIGN_OR_RETURN(auto answer, GetAPI(ctx, client, "GitHub", url, token));
  if (answer.status != 200) {
    return Fail(platform::httpclient::StatusError(
        answer.status, Errorf("error from GitHub API {}: http status code: {}; message: {}{}", url, answer.status,
                              answer.body, answer.truncated ? " [truncated]" : "")));
  }
  auto json = ParseJSON(answer.body);
  if (!json) return std::unexpected(decodeError(url, answer.body, json.error()));
  LANTORA_ASSIGN_OR_RETURN(auto next, NextPageURL(url, answer.headers.Get("Link").value_or("")));
  return Page{std::move(*json), std::move(answer.body), std::move(next)};
}

// Walks every page of a list, handing each element to `take`. A "next" link
// back to a page already read would walk in circles: it ends the walk with an
// error, as do more than kMaxPages pages.
Status walkList(const Context& ctx, const platform::httpclient::Client& client, const std::string& first,
                const std::string& token, const std::function<Status(const boost::json::value&)>& take) {
  std::set<std::string> seen;
  std::string url = first;
  while (!url.empty()) {
    if (!seen.insert(url).second) return Fail("GitHub API pagination returns to {}", url);
    if (seen.size() > static_cast<size_t>(kMaxPages)) return Fail("GitHub API list has more than {} pages", kMaxPages);
    LANTORA_ASSIGN_OR_RETURN(auto page, getPage(ctx, client, url, token));
    auto list = ArrayOf(page.json, "list");
    if (!list) return std::unexpected(decodeError(url, page.body, list.error()));
    for (const auto& item : **list) {
      if (auto st = take(item); !st) return std::unexpected(decodeError(url, page.body, st.error()));
    }
    url = std::move(page.next);
  }
  return {};
}

// A required, non-empty string member.
Result<std::string> requiredString(const boost::json::object& record, std::string_view name) {
  LANTORA_ASSIGN_OR_RETURN(auto v, StringMember(record, name, false));
  if (!v || v->empty()) return Fail("field {} is missing or empty", name);
  return std::move(*v);
}

// A part of a role "organization:team": GitHub allows no ':' in either, and
// one would let a team's role read as another's.
Result<std::string> rolePart(const boost::json::object& record, std::string_view name) {
  auto v = requiredString(record, name);
  if (!v) return v;
  if (v->find(':') != std::string::npos) return Fail("field {} contains ':'", name);
  return v;
}

}  // namespace

Status CheckAPIURL(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u)
    return Fail("unable to parse GitHub API URL {}: {}", platform::text::Quote(url), Error::New(u.error().message()));
  // The authority is the host alone: credentials in a link are none GitHub
  // sends, and would ride along to the API.
  if (u->scheme() != "https" || !u->has_authority() || u->has_userinfo() || u->encoded_host() != kAPIHost ||
      u->has_port()) {
    return Fail("untrusted GitHub API URL {}", platform::text::Quote(url));
  }
  return {};
}

PageLinks ParseLinkHeader(std::string_view header) {
  PageLinks links;
  std::string_view rest = header;
  while (!rest.empty()) {
    rest = platform::text::TrimSpace(rest);
    if (!rest.starts_with('<')) break;
    size_t close = rest.find('>');
    if (close == std::string_view::npos) break;
    std::string_view url = rest.substr(1, close - 1);
    std::string_view attrs = rest.substr(close + 1);
    rest = {};
    for (size_t from = 0;;) {
      size_t comma = attrs.find(',', from);
      if (comma == std::string_view::npos) break;
      if (platform::text::TrimSpace(attrs.substr(comma + 1)).starts_with('<')) {
        rest = attrs.substr(comma + 1);
        attrs = attrs.substr(0, comma);
        break;
      }
      from = comma + 1;
    }
    while (!attrs.empty()) {
      size_t semi = attrs.find(';');
      std::string_view attr = platform::text::TrimSpace(attrs.substr(0, semi));
      if (attr == R"(rel="next")") links.next = url;
      if (attr == R"(rel="last")") links.last = url;
      if (semi == std::string_view::npos) break;
      attrs.remove_prefix(semi + 1);
    }
  }
  return links;
}

// An empty result means there is nothing more to read, and it is what ends the loop in walkList.
Result<std::string> NextPageURL(std::string_view current, std::string_view linkHeader) {
  PageLinks links = ParseLinkHeader(linkHeader);
  // Without a "last" link the current page is taken as the final one, even if a "next" link is
  // present.
  if (links.last.empty()) return std::string();
  // Both links are checked before either is used, so a foreign "last" URL fails the page although
  // only "next" would be fetched.
  for (const std::string& u : {links.next, links.last}) {
    if (u.empty()) continue;
    if (auto st = CheckAPIURL(u); !st) return Fail("invalid GitHub pagination URL: {}", st.error());
  }
  // On the final page a "next" link is ignored once the current URL equals "last".
  if (current == links.last) return std::string();
  return links.next;
}

Status Provider::CheckUser(const Context& ctx, const state::State& state, const types::UserInfo& user,
                           const types::Tokens* tokens) const {
  // The groups compared here are the organisation logins gathered by GetUser.
  return generic_.CheckUser(ctx, state, user, tokens);
}

Result<types::ProviderConfig> Provider::GetProviderConfig() const {
  LANTORA_ASSIGN_OR_RETURN(auto pc, generic_.GetProviderConfig());
  pc.Scopes = {"user:email", "read:org"};
  if (pc.Endpoint.IsEmpty()) {
    const std::string web = "https://" + std::string(kWebHost);
    pc.Endpoint.AuthURL = web + "/login/oauth/authorize";
    pc.Endpoint.DeviceAuthURL = web + "/login/device/code";
    pc.Endpoint.TokenURL = web + "/login/oauth/access_token";
    pc.Endpoint.AuthStyle = 0;
  }
  return pc;
}

Result<std::string> Provider::GetRefreshToken(const types::Tokens* tokens) const {
  if (tokens == nullptr) return Fail("no tokens provided");
  // Hands out the access token as the value to store; Refresh later puts it back in its original
  // place.
  return tokens->AccessToken;
}

Result<types::UserInfo> Provider::GetUser(const Context& ctx, const platform::log::Logger& /*logger*/,
                                          const types::Tokens* tokens, const types::UserInfo* /*given*/) const {
  const std::string token = tokens != nullptr ? tokens->AccessToken : std::string();
  if (token.empty()) return Fail("access token is empty");

  types::UserInfo user;
  const std::string userURL = apiURL("/user");
  LANTORA_ASSIGN_OR_RETURN(auto page, getPage(ctx, client_, userURL, token));
  {
    const std::string& body = page.body;
    auto record = ObjectOf(page.json, "user");
    if (!record) return std::unexpected(decodeError(userURL, body, record.error()));
    // The numeric id is the stable subject; a missing or odd one must not
    // turn into a shared "0".
    const boost::json::value* id = Member(**record, "id");
    if (id == nullptr || !id->is_int64() || id->get_int64() <= 0) {
      auto cause = id == nullptr ? Error::New("field id is missing")
                                 : Errorf("field id is not a positive 64-bit integer: {}", boost::json::serialize(*id));
      return std::unexpected(decodeError(userURL, body, cause));
    }
    user.Subject = std::to_string(id->get_int64());
    auto login = requiredString(**record, "login");
    if (!login) return std::unexpected(decodeError(userURL, body, login.error()));
    user.Username = std::move(*login);
    // GitHub sends null for a hidden e-mail address and an unset name.
    auto email = StringMember(**record, "email", true);
    if (!email) return std::unexpected(decodeError(userURL, body, email.error()));
    user.Email = email->value_or("");
    auto name = StringMember(**record, "name", true);
    if (!name) return std::unexpected(decodeError(userURL, body, name.error()));
  }

  std::vector<std::string> orgs;
  auto st = walkList(ctx, client_, apiURL("/user/orgs"), token, [&](const boost::json::value& item) -> Status {
    LANTORA_ASSIGN_OR_RETURN(auto org, ObjectOf(item, "organization"));
    LANTORA_ASSIGN_OR_RETURN(auto login, requiredString(*org, "login"));
    orgs.push_back(std::move(login));
    return {};
  });
  if (!st) return Fail("error getting GitHub organizations: {}", st.error());
  if (!orgs.empty()) user.Groups = std::move(orgs);

  std::vector<std::string> roles;
  st = walkList(ctx, client_, apiURL("/user/teams"), token, [&](const boost::json::value& item) -> Status {
    LANTORA_ASSIGN_OR_RETURN(auto team, ObjectOf(item, "team"));
    const boost::json::value* orgValue = Member(*team, "organization");
    if (orgValue == nullptr) return Fail("field organization is missing");
    LANTORA_ASSIGN_OR_RETURN(auto org, ObjectOf(*orgValue, "field organization"));
    LANTORA_ASSIGN_OR_RETURN(auto orgLogin, rolePart(*org, "login"));
    LANTORA_ASSIGN_OR_RETURN(auto slug, rolePart(*team, "slug"));
    roles.push_back(orgLogin + ":" + slug);
    return {};
  });
  if (!st) return Fail("error getting GitHub teams: {}", st.error());
  if (!roles.empty()) user.Roles = std::move(roles);
  return user;
}

// Makes no request: the stored value is the access token itself, so it is only wrapped again. A
// dead token shows up later, when GetUser calls the API. The claims object is empty but not null.
Result<types::Tokens> Provider::Refresh(const Context& /*ctx*/, const platform::oidc::RelyingParty& /*rp*/,
                                        const std::string& refreshToken, const std::string& /*nonce*/) const {
  types::Tokens tokens;
  tokens.AccessToken = refreshToken;
  tokens.IDTokenClaims = std::make_shared<idtoken::Claims>();
  return tokens;
}

Status Provider::RevokeRefreshToken(const Context& /*ctx*/, const platform::oidc::RelyingParty& /*rp*/,
                                    const std::string& /*refreshToken*/) const {
  // Reports success without contacting GitHub, and the token is left as it is.
  return {};
}

}  // namespace lantora::oauth2::providers::github
