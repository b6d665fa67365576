// What a login link may still do: the memory of the decisions already sent
// for a state, which makes every decision single use.
#include <openssl/evp.h>

#include <mutex>

#include "internal/oauth2/client.h"

namespace lantora::oauth2 {

namespace log = platform::log;

namespace {

constexpr std::string_view kDecidedPrefix = "login-decided:";

// The decisions of every run meet in the same storage; one lock over the
// look-up and the write lets exactly one of two racing callbacks decide.
std::mutex& decisionMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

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
  std::lock_guard lock(decisionMutex());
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

}  // namespace lantora::oauth2
