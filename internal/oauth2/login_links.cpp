// What a login link may still do: the memory of the decisions already sent
// for a state, which makes every decision single use, the bound on the
// callbacks of one state in flight, and the confirmation that a user
// started the login whose link they opened.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <ctime>

#include "internal/oauth2/client.h"
#include "internal/oauth2/client_internal.h"
#include "internal/oauth2/profile_selector.h"
#include "internal/platform/jose/jose.h"
#include "internal/platform/sync/mutex.h"

namespace lantora::oauth2 {

namespace log = platform::log;

namespace {

constexpr std::string_view kDecidedPrefix = "login-decided:";
constexpr std::string_view kConfirmPrefix = "login-confirm:";
constexpr std::string_view kLinkPrefix = "login-link:";
constexpr std::string_view kDeviceLinkPrefix = "device-link:";
constexpr std::string_view kConfirmCookie = "confirm";
// Form bodies above this are not read: the fields count as missing.
constexpr size_t kMaxConfirmBody = 16384;

// The decisions of every run meet in the same storage; one lock over the
// look-up and the write lets exactly one of two racing callbacks decide.
constinit platform::sync::Mutex gDecisionMu;

// 128 random bits, base64url without padding.
Result<std::string> randomHandle() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail("read random bytes");
  return platform::jose::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

bool equalSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string rfc3339UTC(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace

bool IsLoginFlowKey(std::string_view key) {
  for (std::string_view prefix : {kDecidedPrefix, kConfirmPrefix, kLinkPrefix, kDeviceLinkPrefix}) {
    if (key.starts_with(prefix)) return true;
  }
  // ClientConfigTokenKey's form.
  return key.find("-token-") != std::string_view::npos;
}

std::string stateKey(std::string_view rawState) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(rawState.data(), rawState.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned int i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

bool Client::stateDecided(const Context& ctx, const Logger& logger, std::string_view rawState) const {
  auto mark = linkStorage_->Get(ctx, std::string(kDecidedPrefix) + stateKey(rawState));
  if (mark) return true;
  if (Is(mark.error(), tokenstorage::ErrNotExist())) return false;
  // The mark exists but does not open (the storage secret changed): it still
  // says that this state was decided.
  logger.Warn("unreadable login decision mark", log::Err(mark.error()));
  return true;
}

bool Client::claimDecision(const Context& ctx, const Logger& logger, std::string_view rawState,
                           const state::State& st) const {
  platform::sync::MutexLock lock(gDecisionMu);
  if (stateDecided(ctx, logger, rawState)) {
    logger.Warn("login state was already decided; no further command is sent for it");
    return false;
  }
  if (auto stored = linkStorage_->Set(ctx, std::string(kDecidedPrefix) + stateKey(rawState),
                                      fmt::format("{} {}", st.Client.CID, st.Client.KID));
      !stored) {
    // The decision itself must still reach OpenVPN, or the client waits for
    // its time-out.
    logger.Error("unable to remember the login decision", log::Err(stored.error()));
  }
  return true;
}

Result<std::string> Client::ShortLoginHandle(const std::string& stateToken) {
  auto handle = randomHandle();
  if (!handle) return Fail("create login handle: {}", handle.error());
  // The handle is as good as the state: only its digest names it in memory.
  if (auto st = linkStorage_->Set(Context::Background(), std::string(kLinkPrefix) + stateKey(*handle), stateToken);
      !st) {
    return Fail("store login handle: {}", st.error());
  }
  return handle;
}

Result<std::string> Client::deviceLink(std::string_view target) {
  auto handle = randomHandle();
  if (!handle) return Fail("create device link handle: {}", handle.error());
  if (auto st = linkStorage_->Set(Context::Background(), std::string(kDeviceLinkPrefix) + stateKey(*handle),
                                  std::string(target));
      !st) {
    return Fail("store device link: {}", st.error());
  }
  std::string base = conf_.HTTP.BaseURL.String();
  if (base.ends_with('/')) base.pop_back();
  return base + std::string(kDeviceLinkPath) + *handle;
}

Result<std::string> Client::resolveDeviceLink(const Context& ctx, std::string_view handle) const {
  if (handle.size() != config::kLoginHandleLength) return Fail("malformed device link handle");
  return linkStorage_->Get(ctx, std::string(kDeviceLinkPrefix) + stateKey(handle));
}

Result<std::string> Client::resolveLoginHandle(const Context& ctx, std::string_view handle) const {
  if (handle.size() != config::kLoginHandleLength) return Fail("malformed login handle");
  return linkStorage_->Get(ctx, std::string(kLinkPrefix) + stateKey(handle));
}

std::optional<Client::CallbackSlot> Client::enterCallback(std::string_view rawState) {
  std::string key = stateKey(rawState);
  platform::sync::MutexLock lock(inFlight_->mu);
  size_t& n = inFlight_->callbacks[key];
  if (n >= kMaxCallbacksPerState) return std::nullopt;
  ++n;
  return CallbackSlot(inFlight_, std::move(key));
}

Client::CallbackSlot::~CallbackSlot() {
  if (!counts_) return;
  platform::sync::MutexLock lock(counts_->mu);
  auto it = counts_->callbacks.find(key_);
  if (it != counts_->callbacks.end() && --it->second == 0) counts_->callbacks.erase(it);
}

bool Client::needsConfirmation(const Request& r, const state::State& st) const {
  switch (conf_.HTTP.ConfirmLogin) {
    case config::types::ConfirmLogin::Never:
      return false;
    case config::types::ConfirmLogin::Always:
      return true;
    case config::types::ConfirmLogin::Auto:
      break;
  }
  auto ip = browserAddress(r, conf_);
  return !ip || st.IPAddr.empty() || *ip != st.IPAddr;
}

void Client::askConfirmation(const Context& ctx, ResponseWriter& w, const Request& r, const Logger& logger,
                             const std::string& rawState, const state::State& st,
                             std::chrono::system_clock::time_point issued) {
  auto value = randomHandle();
  Result<std::string> cookie = value ? relyingParty_->Cookies()->SetCookie(kConfirmCookie, *value)
                                     : Result<std::string>(std::unexpected(value.error()));
  // One value per state, the latest page's: reloading a link many times
  // keeps one item, not one per page.
  Status stored = cookie ? linkStorage_->Set(ctx, std::string(kConfirmPrefix) + stateKey(rawState), *value)
                         : Status(std::unexpected(cookie.error()));
  if (!stored) {
    writeHTTPErrorWithLevel(w, logger, 500, log::Level::Error, "Confirmation",
                            "unable to prepare the login confirmation: " + stored.error().Text());
    return;
  }
  w.header().Add("Set-Cookie", *cookie);
  auto browser = browserAddress(r, conf_);
  logger.Info("asking the user to confirm the login", log::String("browser_ip", browser.value_or(r.remoteAddr)));
  writeConfirmationPage(w, logger, st.Client.CommonName, st.IPAddr, rfc3339UTC(issued), rawState, *value);
}

void Client::OAuth2Confirm(ResponseWriter& w, const Request& r) {
  std::string raw;
  std::string value;
  if (r.body.size() <= kMaxConfirmBody) {
    raw = r.PostFormValue("state").value_or("");
    value = r.PostFormValue("confirm").value_or("");
  }
  state::State st;
  if (raw.empty()) {
    writeInvalidLinkPage(w, logger_, "confirmation without a state");
    return;
  }
  if (auto dec = state::Decrypt(stateCrypto_.get(), raw, st); !dec) {
    writeInvalidLinkPage(w, logger_, "invalid state: " + dec.error().Text());
    return;
  }
  Logger logger = createSessionLogger(st);
  // The value must come both from the page (the form) and from the browser
  // that was shown the page (the cookie), and only once: a page posted from
  // elsewhere, or a value seen by someone else, proceeds nowhere.
  auto cookies = r.header.Values("Cookie");
  if (auto cookie = relyingParty_->Cookies()->CheckCookie(cookies, kConfirmCookie, value); value.empty() || !cookie) {
    writeHTTPError(w, logger, 403, "Confirmation",
                   value.empty() ? std::string("confirmation value missing")
                                 : "confirmation cookie missing or different: " + cookie.error().Text());
    return;
  }
  // Compared before it is consumed, so that a wrong value spoils nothing;
  // consumed and compared again, so that of two equal posts one goes on.
  const std::string key = std::string(kConfirmPrefix) + stateKey(raw);
  auto current = linkStorage_->Get(r.context, key);
  Result<std::string> consumed =
      current && equalSecret(*current, value) ? linkStorage_->Consume(r.context, key) : current;
  if (!consumed || !equalSecret(*consumed, value)) {
    writeHTTPError(w, logger, 403, "Confirmation",
                   consumed ? std::string("confirmation value is not this login's latest")
                            : "confirmation value unknown or used: " + consumed.error().Text());
    return;
  }
  w.header().Add("Set-Cookie", relyingParty_->Cookies()->DeleteCookie(kConfirmCookie));
  logger.Info("user confirmed the login");
  if (!admitStart(w, r, logger, raw, st)) return;
  authorize(w, r, logger, raw, st, 303);
}

}  // namespace lantora::oauth2
