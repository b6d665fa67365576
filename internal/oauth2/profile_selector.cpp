// The client-configuration profile page: the one-time token it carries, the
// page itself, the handler that receives the user's choice, and the refresh
// state that remembers the choice for later silent re-authentications.
#include "internal/oauth2/profile_selector.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "internal/oauth2/client.h"
#include "internal/oauth2/refresh_record.h"
#include "internal/platform/htmltemplate/template.h"
#include "internal/platform/text/strings.h"

namespace lantora::oauth2 {

namespace json = boost::json;
namespace log = platform::log;
namespace htmltemplate = platform::htmltemplate;

namespace {

// One limit for the storage and accept calls of a submission together. A denial runs under a
// context of its own, so it can still be sent after this one has run out.
constexpr std::chrono::seconds kProfileSubmitTimeout{10};
// Larger form bodies are not read: the fields count as missing.
constexpr size_t kMaxProfileSubmitBody = 1048576;

// A missing or null member succeeds and leaves out as it was; any other type than a string is an
// error.
Status readString(const json::object& obj, std::string_view name, std::string& out) {
  const json::value* v = obj.if_contains(name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail("member \"{}\" is not a string", name);
  out = std::string(v->get_string());
  return {};
}

// The sizes must match before the contents are compared, since CRYPTO_memcmp reads the same number
// of bytes from both. Its running time does not depend on where they differ.
bool equalSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Only the head of a profile file is read for its label.
constexpr size_t kMaxProfileHead = 4096;
// Applies to values read from the file, not to the profile name that stands in for a missing
// title.
constexpr size_t kMaxLabelBytes = 300;

// At most max bytes, cut at a character boundary.
std::string clipped(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // UTF-8 continuation bytes have the form 10xxxxxx. With max 300 and a two-byte character at 299
  // and 300, s[300] is a continuation byte, so end moves to 299 and the whole character is
  // dropped. Reading s[end] is in range because s is longer than max.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

// Writes the form that ParseClientConfigToken reads. Empty members are left out, except the
// username, for which "-" stands in.
std::string MarshalClientConfigToken(const ClientConfigToken& token) {
  json::object obj;
  if (!token.Identity.IsZero()) obj["identity"] = IdentityToJSON(token.Identity);
  obj["username"] = token.Username.empty() ? "-" : token.Username;
  if (!token.State.empty()) obj["state"] = token.State;
  if (!token.Profiles.empty()) {
    json::array profiles;
    for (const auto& p : token.Profiles) profiles.emplace_back(p);
    obj["profiles"] = std::move(profiles);
  }
  return json::serialize(obj);
}

// Absent and null members stay empty and unknown ones are ignored, but one member of the wrong
// type rejects the whole token.
Result<ClientConfigToken> ParseClientConfigToken(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Fail("{}", ec.message());
  if (!v.is_object()) return Fail("JSON value is not an object");
  const json::object& obj = v.get_object();
  ClientConfigToken t;
  if (const json::value* id = obj.if_contains("identity"); id != nullptr && !id->is_null()) {
    auto identity = IdentityFromJSON(*id);
    if (!identity) return std::unexpected(identity.error());
    t.Identity = std::move(*identity);
  }
  if (auto st = readString(obj, "username", t.Username); !st) return std::unexpected(st.error());
  // Undoes the placeholder that MarshalClientConfigToken writes for an empty username.
  if (t.Username == "-") t.Username.clear();
  if (auto st = readString(obj, "state", t.State); !st) return std::unexpected(st.error());
  if (const json::value* p = obj.if_contains("profiles"); p != nullptr && !p->is_null()) {
    if (!p->is_array()) return Fail("member \"profiles\" is not a list of strings");
    for (const json::value& item : p->get_array()) {
      if (!item.is_string()) return Fail("member \"profiles\" is not a list of strings");
      t.Profiles.emplace_back(item.get_string());
    }
  }
  return t;
}

// The key is the client ID, "-token-" and the first 8 digest bytes as 16 hex digits. Two pages
// opened for one client thus get separate entries, and the token itself does not appear in the
// key. IsLoginFlowKey recognises these keys by the middle part, so both must change together.
std::string ClientConfigTokenKey(std::string_view clientID, std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(token.data(), token.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(clientID);
  out += "-token-";
  for (unsigned int i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// Reads the leading comment lines: "# title: Office" sets the title to "Office". Blank lines are
// skipped, and the first line that is not a comment ends the search. If a key is repeated the last
// non-empty value wins; without any, the starting values stay.
ProfileLabel ParseProfileLabel(std::string_view name, std::string_view head) {
  ProfileLabel label{std::string(name), std::string(name), ""};
  while (!head.empty()) {
    size_t lf = head.find('\n');
    std::string_view line = platform::text::TrimSpace(head.substr(0, lf));
    // The last line may lack a newline; head then becomes empty, which ends the loop after that
    // line is handled.
    head = lf == std::string_view::npos ? std::string_view() : head.substr(lf + 1);
    if (line.empty()) continue;
    if (line.front() != '#' && line.front() != ';') break;  // the configuration starts
    line = platform::text::TrimSpace(line.substr(1));
    for (auto [key, field] : {std::pair{std::string_view("title:"), &label.Title},
                              std::pair{std::string_view("description:"), &label.Description}}) {
      if (line.starts_with(key)) {
        std::string_view value = platform::text::TrimSpace(line.substr(key.size()));
        if (!value.empty()) *field = clipped(value, kMaxLabelBytes);
      }
    }
  }
  return label;
}

// Encrypts the token, stores it, then renders the page around it. An empty result means the page
// was sent. With an error nothing has been written to the response yet, so the caller can still
// deny the client and send its own page.
std::optional<Client::denialError> Client::renderClientConfigProfileSelector(const Context& ctx, ResponseWriter& w,
                                                                             const Logger& logger,
                                                                             const ProfileSelection& selection) {
  // The offered names travel inside the encrypted token, so the submit handler can check the
  // choice against what this user was shown.
  ClientConfigToken t{selection.identity, selection.username, selection.encrypted_state, selection.names};
  auto token = stateCrypto_->EncryptStringWithTime(MarshalClientConfigToken(t));
  // A token the cipher would refuse to open again would leave the user at a
  // page whose every button fails: refuse it here instead.
  if (token && token->size() > crypto::kMaxTokenSize) token = Fail("{}: token too large", crypto::ErrInvalidData());
  if (!token) {
    return denialError{Errorf("unable to encrypt profile selector token: {}", token.error()), "profile selector token",
                       deny::Reason::ProfileSelectorFailed};
  }
  // The client ID used here must equal what getClientID derives from the state at submission, or
  // the token will not be found again.
  Status stored = storage_ ? storage_->Set(ctx, ClientConfigTokenKey(selection.client_id, *token), *token)
                           : Status(Fail("no token storage"));
  if (!stored) {
    return denialError{Errorf("unable to store profile selector token: {}", stored.error()),
                       "store profile selector token", deny::Reason::ProfileSelectorFailed};
  }
  // Each button's title and description, from the head of its file.
  htmltemplate::Value::List labels;
  for (const std::string& name : selection.names) {
    std::string head;
    // A file that cannot be opened or read leaves the head empty, so its button falls back to the
    // profile name and the page is still shown.
    if (auto file = openvpnOptions_.clientConfig.Path.Open(name + ".conf")) {
      head.resize(kMaxProfileHead);
      auto n = (*file)->Read(head);
      head.resize(n ? *n : 0);
    }
    ProfileLabel label = ParseProfileLabel(name, head);
    labels.push_back(
        htmltemplate::Value::Map{{"name", label.Name}, {"title", label.Title}, {"description", label.Description}});
  }
  std::string page;
  htmltemplate::Value::Map data{{"title", "Select Profile"},
                                {"message", "Please select your client configuration profile."},
                                {"token", *token},
                                {"clientConfigProfiles", htmltemplate::Value::Strings(selection.names)},
                                {"clientConfigProfileLabels", htmltemplate::Value(std::move(labels))}};
  // Executed before the status is sent, so that a template failure can still be returned as a
  // denial.
  if (auto st = conf_.HTTP.Template.Execute(page, htmltemplate::Value(std::move(data))); !st) {
    return denialError{Errorf("executing profile selector template: {}", st.error()), "profile selector template",
                       deny::Reason::InternalError};
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(page);
  logger.Info("presented client configuration profile selector", log::String("profiles", joined(selection.names)));
  return std::nullopt;
}

// Checks the token's form first, then consumes its stored copy, then checks the choice, and only
// then accepts the client. Failures up to the stored-copy comparison give a 400 page and send
// nothing to OpenVPN; a refused profile or a failed accept denies the client.
void Client::OAuth2ProfileSubmit(ResponseWriter& w, const Request& r) {
  auto [ctx, cancel] = WithTimeout(r.context, kProfileSubmitTimeout);
  CancelScope release(cancel);

  std::string rawToken;
  std::string profile;
  if (r.body.size() <= kMaxProfileSubmitBody) {
    rawToken = r.PostFormValue("token").value_or("");
    profile = r.PostFormValue("profile").value_or("");
  }
  if (rawToken.empty()) {
    writeHTTPError(w, logger_, 400, "Bad Request", "token is empty");
    return;
  }
  // Decryption, parsing and the state check all come before storage is touched, so input that
  // fails them uses up no stored token.
  auto text = stateCrypto_->DecryptStringWithTime(rawToken);
  if (!text) {
    writeHTTPError(w, logger_, 400, "Invalid token", text.error().Text());
    return;
  }
  auto token = ParseClientConfigToken(*text);
  if (!token) {
    writeHTTPError(w, logger_, 400, "Invalid token", "unable to parse token");
    return;
  }
  state::State st;
  if (auto dec = state::Decrypt(stateCrypto_.get(), token->State, st); !dec) {
    writeHTTPError(w, logger_, 400, "Invalid State", dec.error().Text());
    return;
  }
  Logger logger = createSessionLoggerWithState(st);
  const std::string clientID = getClientID(st);

  // Consuming reads and removes in one step: of two submissions of the same
  // page only one gets past here.
  auto stored = storage_ ? storage_->Consume(ctx, ClientConfigTokenKey(clientID, rawToken))
                         : Result<std::string>(Fail("no token storage"));
  // The second of two submissions ends here without a decision, so it cannot disturb the outcome
  // of the first.
  if (!stored) {
    writeHTTPError(w, logger, 400, "unable to retrieve refresh token from storage", stored.error().Text());
    return;
  }
  // The key carries only 64 bits of the token's digest, so the full stored token is compared
  // before the submission counts.
  if (!equalSecret(*stored, rawToken)) {
    writeHTTPError(w, logger, 400, "Bad Request", "token mismatch from profile selector");
    return;
  }

  const std::string& username = token->Username;
  logger = logger.With({log::String("selected_profile", profile)});
  // The stored token is already used up here, so a wrong choice cannot be corrected on the same
  // page and the client is denied. A missing profile field arrives as an empty string and goes
  // through the same test.
  if (std::find(token->Profiles.begin(), token->Profiles.end(), profile) == token->Profiles.end()) {
    denyClient(ctx, w, logger, deny::Reason::InvalidProfile, "Invalid Profile", st.Client,
               "The selected profile is not allowed");
    return;
  }
  logger.Info("successful authorization via oauth2 with profile selection");
  // Passes only the chosen profile, not the list that was offered. On failure the reason is taken
  // from the error, with AcceptFailed as the fallback.
  if (auto accepted = openvpn_->AcceptClient(ctx, logger, st.Client, username, {profile}, token->Identity); !accepted) {
    deny::Reason reason = deny::ReasonOf(accepted.error(), deny::Reason::AcceptFailed);
    denyClient(ctx, w, logger, reason, "OpenVPN", st.Client, accepted.error().Text());
    return;
  }
  // Registration and refresh state come after the accept, so a client that OpenVPN did not take
  // leaves neither behind.
  RegisterClient(ctx, logger, st.Client, username, token->Identity);
  storeSelectedProfileRefreshState(ctx, logger, clientID, st, token->Identity, username, profile);
  writeHTTPSuccess(w, logger);
}

// Without user validation the choice goes into an internal refresh token. With it, the provider's
// stored record is read, changed and written back. Failures on that second path are only logged,
// because the client has already been accepted and the success page follows regardless.
void Client::storeSelectedProfileRefreshState(const Context& ctx, const Logger& logger, const std::string& clientID,
                                              const state::State& /*st*/, const sessionregistry::Identity& identity,
                                              const std::string& username, const std::string& profile) {
  if (!conf_.OAuth2.Refresh.Enabled || !storage_) return;
  if (!conf_.OAuth2.Refresh.ValidateUser) {
    storeInternalRefreshToken(ctx, logger, clientID, identity, username, {profile});
    return;
  }
  // The provider's refresh token was stored when the page was shown; the
  // choice joins it so that re-authentication applies the same profile.
  auto value = storage_->Get(ctx, clientID);
  if (!value) {
    logger.Warn("unable to load refresh token for selected profile", log::Err(value.error()));
    return;
  }
  // If the record cannot be decoded, the stored value is left as it is rather than replaced by one
  // without the provider's token.
  auto record = DecodeProviderRefreshToken(*value);
  if (!record) {
    logger.Warn(record.error().Text());
    return;
  }
  // Replaces the list instead of adding to it, so exactly one profile is remembered.
  record->ClientConfigNames = {profile};
  record->Identity = record->Identity.Merge(identity);
  auto encoded = EncodeProviderRefreshToken(*record);
  if (!encoded) {
    logger.Warn(encoded.error().Text());
    return;
  }
  if (auto st = storage_->Set(ctx, clientID, *encoded); !st) {
    logger.Warn("unable to store selected profile refresh token", log::Err(st.error()));
  }
}

}  // namespace lantora::oauth2
