/*
 * Signs in VPN users without a browser: obtains a user code from the provider, builds the
 * challenge text that shows it, then polls until the provider grants or refuses tokens.
 * StartDeviceAuthorization validates the provider's answer and files a grant under the client's
 * CID. Poller threads in pollDeviceGrants pick grants that are due and hand a final outcome to
 * finishDeviceGrant, which logs the client in or denies it. The threads share the grant map under
 * one mutex. Code that reschedules a grant must raise the changes counter under that mutex and
 * notify, or a sleeping poller keeps its old wake time.
 */
#include "internal/oauth2/device.h"

#include <cmath>
#include <map>
#include <stop_token>
#include <thread>
#include <utility>

#include "internal/oauth2/client.h"
#include "internal/platform/sync/mutex.h"
#include "internal/platform/text/duration.h"
#include "internal/platform/text/quote.h"

namespace lantora::oauth2 {

namespace oidc = platform::oidc;
namespace log = platform::log;
using platform::text::FormatDuration;
using platform::text::Quote;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Printable ASCII without space, quotes and backslash: safe inside the
// double quotes of a management command, and shown as sent.
bool plainText(std::string_view v) {
  // An empty string passes, so emptiness has to be checked separately. Bytes of multi-byte UTF-8
  // characters lie above 0x7f and are refused.
  for (unsigned char c : v) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\'' || c == '\\') return false;
  }
  return true;
}

// Checks the characters first, because an accepted URL can end up in the challenge text as it is.
// The scheme is compared in lower case only, and an empty value fails at that step.
Status checkURL(std::string_view name, std::string_view v) {
  if (!plainText(v)) {
    return Fail("device authorization answer's {} holds a control character, a space, a quote or a backslash: {}", name,
                Quote(v));
  }
  if (!v.starts_with("https://") && !v.starts_with("http://")) {
    return Fail("device authorization answer's {} is not an http(s) URL: {}", name, Quote(v));
  }
  return {};
}

constexpr std::string_view kInfoPrefix = ">INFOMSG:CR_TEXT:E:";

// The limit applies to the whole line: prefix, text and two more bytes. Texts must be measured
// here after formatting, since the length of the URL and the code varies.
bool fitsLine(std::string_view text) { return kInfoPrefix.size() + text.size() + 2 <= kMaxInfoMessageLine; }

// Whole seconds, rounded up; values out of every bound stay out of them.
std::chrono::seconds wholeSeconds(double v) {
  // The negated comparison also catches NaN, which compares false with everything and so becomes
  // the large bound. Both clamps keep the cast to int64_t within range. Otherwise 4.2 becomes 5
  // and -0.5 becomes 0.
  if (!(v < 1e9)) return std::chrono::seconds(1'000'000'000);
  if (!(v > -1e9)) return std::chrono::seconds(-1'000'000'000);
  return std::chrono::seconds(static_cast<int64_t>(std::ceil(v)));
}

}  // namespace

// Tries the texts in order of preference and returns the first that fits: the complete URL with
// the code to confirm, the plain URL with the code to type, then a link from ownLink. An empty
// uriComplete skips the first, an empty ownLink the last.
Result<std::string> deviceChallengeText(std::string_view uri, std::string_view uriComplete, std::string_view userCode,
                                        const DeviceLinkMaker& ownLink) {
  if (!uriComplete.empty()) {
    std::string text = fmt::format("Sign in at {} and confirm code {}", uriComplete, userCode);
    if (fitsLine(text)) return text;
  }
  std::string text = fmt::format("Sign in at {} with code {}", uri, userCode);
  if (fitsLine(text)) return text;
  if (ownLink) {
    // The link leads to the complete URL if the provider sent one, even though that URL was too
    // long to show, so only the visible part gets shorter.
    auto link = ownLink(uriComplete.empty() ? uri : uriComplete);
    if (!link) return Fail("create a short device link: {}", link.error());
    std::string shorter = fmt::format("Sign in at {} with code {}", *link, userCode);
    if (fitsLine(shorter)) return shorter;
  }
  // The size reported is that of the plain-URL text, also when a text with an own link was tried
  // and did not fit.
  return Fail("the provider's verification URL and user code make a challenge of {} bytes; VPN clients show {}",
              kInfoPrefix.size() + text.size() + 2, kMaxInfoMessageLine);
}

// Turns the provider's answer into an offer or fails at the first value that breaks a rule. The
// text is built last, so ownLink is called only for an answer whose fields have all passed.
Result<DeviceGrantOffer> checkDeviceAuthorization(const oidc::DeviceAuthorizationResponse& answer,
                                                  const DeviceLinkMaker& ownLink) {
  for (auto [name, value] : {std::pair<std::string_view, const std::string*>{"device_code", &answer.DeviceCode},
                             {"user_code", &answer.UserCode},
                             {"verification_uri", &answer.VerificationURI}}) {
    if (value->empty()) return Fail("device authorization answer lacks {}", name);
  }
  // The device code gets a length limit but no character check: it is sent back to the provider
  // and never becomes part of the challenge text.
  if (answer.DeviceCode.size() > 4096) {
    return Fail("device authorization answer's device_code is {} bytes long", answer.DeviceCode.size());
  }
  if (!plainText(answer.UserCode) || answer.UserCode.size() > 64) {
    return Fail(
        "device authorization answer's user_code holds a control character, a space, a quote or a backslash, or is "
        "longer than 64 bytes: {}",
        Quote(answer.UserCode));
  }
  if (auto st = checkURL("verification_uri", answer.VerificationURI); !st) return std::unexpected(st.error());
  if (!answer.VerificationURIComplete.empty()) {
    if (auto st = checkURL("verification_uri_complete", answer.VerificationURIComplete); !st) {
      return std::unexpected(st.error());
    }
  }
  DeviceGrantOffer offer;
  // The interval is optional: without one, offer.interval keeps the value DeviceGrantOffer starts
  // with. The range check runs on the rounded value, so 4.2 is judged as 5 seconds.
  if (answer.Interval) {
    offer.interval = wholeSeconds(*answer.Interval);
    if (offer.interval < kDeviceMinInterval || offer.interval > kDeviceMaxInterval) {
      return Fail("device authorization answer has an interval of {}s; accepted are {} to {}", *answer.Interval,
                  FormatDuration(kDeviceMinInterval), FormatDuration(kDeviceMaxInterval));
    }
  }
  // Unlike the interval, the lifetime has no fallback, because the grant's deadline is derived
  // from it.
  if (!answer.ExpiresIn) return Fail("device authorization answer lacks expires_in");
  offer.expiresIn = wholeSeconds(*answer.ExpiresIn);
  if (offer.expiresIn < kDeviceMinExpiresIn || offer.expiresIn > kDeviceMaxExpiresIn) {
    return Fail("device authorization answer has expires_in {}s; accepted are {} to {}", *answer.ExpiresIn,
                FormatDuration(kDeviceMinExpiresIn), FormatDuration(kDeviceMaxExpiresIn));
  }
  auto text = deviceChallengeText(answer.VerificationURI, answer.VerificationURIComplete, answer.UserCode, ownLink);
  if (!text) return std::unexpected(text.error());
  offer.deviceCode = answer.DeviceCode;
  offer.text = std::move(*text);
  return offer;
}

// ---- the grants of one Client ----

// Guarded by DeviceGrants::mu while it is in byCID (the analysis cannot name
// that mutex from here); the poller's alone once it has left.
struct Client::DeviceGrant {
  state::State st;
  Logger logger;
  std::string deviceCode;
  std::string text;
  std::chrono::seconds interval{kDeviceDefaultInterval};
  SteadyClock::time_point deadline;
  // The earliest time of the next poll. A poll in flight overwrites it when the provider answers
  // that it is pending or to slow down.
  SteadyClock::time_point next;
  // When the latest poll began, not when it ended. Before the first poll it is the clock's epoch.
  SteadyClock::time_point lastPoll;
  bool polling = false;
  bool answered = false;  // the client answered while a poll was in flight
  bool ended = false;     // abandoned while a poll was in flight
};

struct Client::DeviceGrants {
  // With two threads, a slow provider request for one grant does not hold up the polls of the
  // others.
  static constexpr size_t kPollers = 2;
  // A CR_RESPONSE polls at once, but not twice within this: a client that
  // repeats it must not make the provider slow everyone down.
  static constexpr auto kAnswerPollGap = std::chrono::seconds(1);

  platform::sync::Mutex mu;
  platform::sync::CondVar cv;  // changes was raised; a stop
  std::map<uint64_t, std::shared_ptr<DeviceGrant>> byCID LANTORA_GUARDED_BY(mu);
  uint64_t changes LANTORA_GUARDED_BY(mu) = 0;  // raised with every change the pollers wait for
  std::vector<std::jthread> pollers LANTORA_GUARDED_BY(mu);
  std::pair<Context, CancelFunc> stopping = WithCancel(Context::Background());
  // This and stop refer into the pair above, which therefore has to be declared before them.
  Context& stopCtx = stopping.first;
  CancelFunc& stop = stopping.second;

  ~DeviceGrants() {
    // Cancelling the context ends provider calls in flight, while request_stop and the
    // notification wake pollers that sleep. The join has to happen here in the body: members are
    // destroyed in reverse order, so stopping would otherwise go before the threads that use it.
    stop();
    for (auto& t : pollers) t.request_stop();
    cv.NotifyAll();
    pollers.clear();  // joins
  }
};

// Defined here because DeviceGrants is a complete type only in this place. Deleting it joins the
// pollers, so it can block until their current work returns.
void Client::DeviceGrantsDeleter::operator()(DeviceGrants* g) const { delete g; }
Client::DeviceGrants* Client::newDeviceGrants() { return new DeviceGrants(); }

// Returns the challenge to show and how long it stays valid. The mutex is not held during the
// request to the provider, so pollers and other clients carry on meanwhile.
Result<openvpn::DeviceChallenge> Client::StartDeviceAuthorization(const Context& ctx, const Logger& logger,
                                                                  const openvpn::connection::Client& client) {
  if (!deviceGrants_) return Fail("sign-in without a browser is not enabled");
  auto& grants = *deviceGrants_;
  {
    platform::sync::MutexLock lock(grants.mu);
    if (auto it = grants.byCID.find(client.CID); it != grants.byCID.end() && !it->second->ended) {
      // A renegotiation while the user signs in: the same grant decides, for
      // the key OpenVPN now waits on.
      auto& g = *it->second;
      g.st.Client.KID = client.KID;
      g.logger = logger;
      auto left = std::chrono::ceil<std::chrono::seconds>(g.deadline - SteadyClock::now());
      logger.Info("a sign-in without a browser is pending for this client: its challenge goes to the new key");
      // Rounded up and at least one second: 41.2 seconds left give 42, and a deadline that has
      // passed but was not yet swept by a poller gives 1.
      return openvpn::DeviceChallenge{g.text, std::max(left, std::chrono::seconds(1))};
    }
  }
  auto answer = relyingParty_->DeviceAuthorization(ctx, deviceAuthURL_);
  if (!answer) return Fail("device authorization request: {}", answer.error());
  auto offer = checkDeviceAuthorization(*answer, [this](std::string_view target) { return deviceLink(target); });
  if (!offer) return std::unexpected(offer.error());

  auto g = std::make_shared<DeviceGrant>();
  state::ClientIdentifier id{conf_.OAuth2.Refresh.UseSessionID ? client.SessionID : std::string(), client.CommonName,
                             client.CID, client.KID, client.UsernameIsDefined};
  g->st = state::State{client.IPAddr, client.IPPort, client.SessionState, std::string(), id};
  g->logger = logger;
  g->deviceCode = std::move(offer->deviceCode);
  g->text = std::move(offer->text);
  g->interval = offer->interval;
  // The shorter limit wins: a code valid for 600 seconds with a pending time-out of 300 gives a
  // deadline in 300 seconds.
  auto timeout = std::min<std::chrono::nanoseconds>(offer->expiresIn, openvpnOptions_.authPendingTimeout);
  const auto now = SteadyClock::now();
  g->deadline = now + timeout;
  g->next = now + g->interval;
  logger.Info("device authorization started", log::String("device_challenge", g->text),
              log::String("device_interval", FormatDuration(g->interval)),
              log::String("device_expires_in", FormatDuration(offer->expiresIn)));
  // Copied out before the grant is moved into the map, after which g is empty and the pollers may
  // work on the grant.
  openvpn::DeviceChallenge challenge{g->text, timeout};
  {
    platform::sync::MutexLock lock(grants.mu);
    grants.byCID[client.CID] = std::move(g);
    ++grants.changes;
    // The first grant starts the threads; later calls find the vector full. The size is checked
    // under the mutex, so concurrent starts cannot create extra ones.
    while (grants.pollers.size() < DeviceGrants::kPollers) {
      grants.pollers.emplace_back([this](std::stop_token stop) { pollDeviceGrants(stop); });
    }
  }
  grants.cv.NotifyAll();
  return challenge;
}

// Brings the next poll forward, since an answer suggests the user has finished signing in. It
// decides nothing itself: only the provider's reply to a poll does.
void Client::DeviceChallengeAnswered(const Logger& logger, const openvpn::connection::Client& client) {
  if (!deviceGrants_) return;
  auto& grants = *deviceGrants_;
  {
    platform::sync::MutexLock lock(grants.mu);
    auto it = grants.byCID.find(client.CID);
    if (it == grants.byCID.end()) {
      logger.Debug("challenge answer without a pending sign-in");
      return;
    }
    auto& g = *it->second;
    // If the last poll began 0.3 seconds ago, the next is due in 0.7; if it is more than a second
    // back, or there was none, the next is due now.
    g.next = std::max(SteadyClock::now(), g.lastPoll + DeviceGrants::kAnswerPollGap);
    // A poll in flight will overwrite next when it ends, so the answer is also remembered in this
    // flag for the poller to read.
    g.answered = g.polling;
    ++grants.changes;
  }
  grants.cv.NotifyAll();
}

void Client::AbandonDeviceAuthorization(uint64_t cid) {
  if (!deviceGrants_) return;
  auto& grants = *deviceGrants_;
  platform::sync::MutexLock lock(grants.mu);
  auto it = grants.byCID.find(cid);
  if (it == grants.byCID.end()) return;
  it->second->logger.Info("sign-in without a browser ended: the client is gone");
  // A poller may still hold the grant through its shared_ptr. The flag makes it drop the result,
  // as erasing the map entry alone would not stop it.
  it->second->ended = true;
  grants.byCID.erase(it);
}

// Counts grants that are waiting or being polled; one whose outcome is being carried out has
// already left the map.
size_t Client::pendingDeviceGrants() const {
  if (!deviceGrants_) return 0;
  platform::sync::MutexLock lock(deviceGrants_->mu);
  return deviceGrants_->byCID.size();
}

// Gives the current interval, including what slow_down replies have added, or nullopt once the
// grant has left the map.
std::optional<std::chrono::seconds> Client::deviceInterval(uint64_t cid) const {
  if (!deviceGrants_) return std::nullopt;
  platform::sync::MutexLock lock(deviceGrants_->mu);
  auto it = deviceGrants_->byCID.find(cid);
  if (it == deviceGrants_->byCID.end()) return std::nullopt;
  return it->second->interval;
}

// The loop of each poller thread. One pass under the mutex drops expired grants, picks the one
// overdue longest and works out the next wake time. The thread then either sleeps or polls that
// one grant with the mutex released.
void Client::pollDeviceGrants(std::stop_token stop) {
  auto& grants = *deviceGrants_;
  platform::sync::MutexLock lock(grants.mu);
  while (!stop.stop_requested()) {
    const auto now = SteadyClock::now();
    std::shared_ptr<DeviceGrant> due;
    auto wake = SteadyClock::time_point::max();
    for (auto it = grants.byCID.begin(); it != grants.byCID.end();) {
      auto& g = it->second;
      // The other poller has this grant. It raises changes when its request returns, so no wake
      // time is needed for it.
      if (g->polling) {
        ++it;
        continue;
      }
      if (now >= g->deadline) {
        // OpenVPN has given up on the client by now and refuses it itself.
        g->logger.Warn("sign-in without a browser not completed within the pending time-out: abandoned");
        it = grants.byCID.erase(it);
        continue;
      }
      if (g->next <= now && (!due || g->next < due->next)) due = g;
      wake = std::min({wake, g->next, g->deadline});
      ++it;
    }
    if (!due) {
      // Read under the same lock as the scan, so a change made between the scan and the wait
      // cannot be missed.
      const uint64_t seen = grants.changes;
      auto changed = [&]() LANTORA_REQUIRES(grants.mu) { return grants.changes != seen; };
      // No wake time means the map is empty or its grants are all being polled, so only a change
      // or a stop can bring work.
      if (wake == SteadyClock::time_point::max()) {
        grants.cv.Wait(lock, stop, changed);
      } else {
        grants.cv.WaitUntil(lock, stop, wake, changed);
      }
      continue;
    }
    // Set before the mutex is released; otherwise the other poller would pick the same grant and
    // send its code a second time.
    due->polling = true;
    due->lastPoll = now;
    const std::string deviceCode = due->deviceCode;
    lock.Unlock();
    auto [ctx, cancel] = WithTimeout(grants.stopCtx, callbackTimeout_);
    auto tokens = relyingParty_->DeviceToken(ctx, deviceCode);
    cancel();
    lock.Lock();
    due->polling = false;
    const bool answered = std::exchange(due->answered, false);
    ++grants.changes;  // the other poller may wait for this grant
    grants.cv.NotifyAll();
    // An abandoned grant is already out of the map, and a new one may be stored under the same
    // CID. Going on would erase that one.
    if (due->ended || stop.stop_requested()) continue;
    if (!tokens) {
      const auto* te = As<oidc::TokenError>(tokens.error());
      const std::string error = te != nullptr ? te->Code : std::string();
      if (error == "authorization_pending") {
        // An answer that came during the poll may mean the user is done now.
        due->next = answered ? due->lastPoll + DeviceGrants::kAnswerPollGap : SteadyClock::now() + due->interval;
        continue;
      }
      if (error == "slow_down") {
        // The increase stays for the rest of this grant's polls. An answer that came during this
        // poll does not shorten the wait.
        due->interval += kDeviceSlowDown;
        due->next = SteadyClock::now() + due->interval;
        due->logger.Info("the provider asks to poll more slowly",
                         log::String("device_interval", FormatDuration(due->interval)));
        continue;
      }
    }
    // Tokens and any other error are final. Erasing under the mutex comes first: from then on no
    // other thread can find the grant, so finishDeviceGrant may read it without the lock.
    grants.byCID.erase(due->st.Client.CID);
    lock.Unlock();
    finishDeviceGrant(*due, std::move(tokens));
    lock.Lock();
  }
}

// Carries out the final outcome, under a new time-out because the poll's context is already
// cancelled. Tokens lead to deviceLogin; errors lead to a denial with the same reason, where only
// the message differs.
void Client::finishDeviceGrant(const DeviceGrant& g, Result<oidc::Tokens> tokens) {
  auto [ctx, cancel] = WithTimeout(deviceGrants_->stopCtx, callbackTimeout_);
  CancelScope release(cancel);
  if (tokens) {
    deviceLogin(ctx, g.logger, g.st, std::move(*tokens));
    return;
  }
  const auto* te = As<oidc::TokenError>(tokens.error());
  std::string message;
  if (te != nullptr && te->Code == "access_denied") {
    message = "the user refused the sign-in at the provider";
  } else if (te != nullptr && te->Code == "expired_token") {
    message = "the device code expired before the user signed in";
  } else {
    message = "device token request failed: " + tokens.error().Text();
  }
  decide(ctx, nullptr, g.logger, deny::Reason::ClientRejected, "device authorization", g.st.Client, message);
}

}  // namespace lantora::oauth2
