/*
 * Ends the OpenVPN sessions that belong to a revoked identity. HandleEvent turns a security event
 * into an identity and a time for Revoke, which looks the sessions up in the registry, takes each
 * one out, kills the client if connected and deletes its refresh state. Deleting that state may
 * hand back a further job for the provider; it goes to a bounded queue served by one background
 * thread, so callers never wait for it. bgMu_ guards the queue and the busy flag, and bgCV_ serves
 * both the worker and WaitIdle.
 */
#include "internal/revocation/enforcer.h"

#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "internal/platform/sync/mutex.h"

namespace lantora::revocation {

namespace log = platform::log;

namespace {

// One registry entry within one revocation: a connected entry by its client
// ID, a dormant one by its OpenVPN session ID.
struct EntryKey {
  // Empty for a connected entry, just as cid is 0 for a dormant one, so the field that does not
  // identify the entry cannot make two keys differ.
  std::string sessionID;
  uint64_t cid = 0;
  bool connected = false;

  // Gives the ordering that std::set needs.
  auto operator<=>(const EntryKey&) const = default;
};

// One client can yield two keys: {"", 7, true} while connected and {"abc", 0, false} once dormant.
// That is why the dormant entry is not skipped as already handled.
EntryKey keyOf(const sessionregistry::Entry& e) {
  if (e.Connected) return {"", e.CID, true};
  return {e.OpenVPNSessionID, 0, false};
}

// Rounds of lookup and removal: a client that disconnects between the two
// reappears as a dormant entry, which the next round catches.
constexpr int kMaxRounds = 3;

}  // namespace

std::string_view SourceLabel(Source source) {
  return source == Source::BackchannelLogout ? "backchannel_logout" : "ssf";
}

// The thread starts while bg_ is being constructed and uses the queue, its mutex and bgStop_ at
// once. Members are initialized in the order of their declaration, so bg_ has to be declared after
// all of them.
Enforcer::Enforcer(Logger logger, const config::Config& conf, std::shared_ptr<sessionregistry::Registry> sessions,
                   std::shared_ptr<RefreshStateRevoker> refreshState, std::shared_ptr<SessionKiller> killer,
                   std::shared_ptr<Metrics> metrics)
    : logger_(std::move(logger)),
      userLevel_(conf.SSF.UserLevelRevocation),
      sessions_(std::move(sessions)),
      refreshState_(std::move(refreshState)),
      killer_(std::move(killer)),
      metrics_(std::move(metrics)),
      bgStop_(WithCancel(Context::Background())),
      bg_([this](const std::stop_token& stop) { backgroundLoop(stop); }) {}

// Cancelling bgStop_ first reaches the job that is running, whose context derives from it;
// otherwise the join could last until that job's timeout. The join comes before any member is
// destroyed, since the thread uses them.
Enforcer::~Enforcer() {
  bgStop_.second();
  bg_.request_stop();
  if (bg_.joinable()) bg_.join();
}

void Enforcer::runInBackground(RefreshStateRevoker::ProviderRevocation job, const Logger& logger) {
  {
    platform::sync::MutexLock lock(bgMu_);
    // Counts waiting jobs only; the one being run has already left the queue. A full queue drops
    // the new job and keeps the older ones, and the caller learns of it only through the log.
    if (bgQueue_.size() < kMaxQueuedProviderRevocations) {
      bgQueue_.push_back(std::move(job));
      // The worker and WaitIdle callers sleep on the same condition variable, so waking a single
      // waiter could pick the wrong one and leave the job lying.
      bgCV_.NotifyAll();
      return;
    }
  }
  logger.Warn("too many refresh-token revocations at the provider waiting; this one is dropped");
}

void Enforcer::backgroundLoop(const std::stop_token& stop) {
  platform::sync::MutexLock lock(bgMu_);
  for (;;) {
    if (!bgCV_.Wait(lock, stop, [&]() LANTORA_REQUIRES(bgMu_) { return !bgQueue_.empty(); })) break;
    auto job = std::move(bgQueue_.front());
    bgQueue_.pop_front();
    // Set before the lock is released: the queue may now be empty, and WaitIdle would otherwise
    // report idle while the job runs.
    bgBusy_ = true;
    // The job runs unlocked, so revocations can go on queueing work in the meantime.
    lock.Unlock();
    {
      auto [ctx, cancel] = WithTimeout(bgStop_.first, kProviderRevocationTimeout);
      job(ctx);
      cancel();
    }
    // Destroys the job and whatever it captured before the lock is taken again.
    job = nullptr;
    lock.Lock();
    bgBusy_ = false;
    bgCV_.NotifyAll();
  }
  bgQueue_.clear();
}

// Returns whether the queue ran empty with no job in progress before the timeout. The empty stop
// token never requests a stop, so only the condition or the timeout ends the wait.
bool Enforcer::WaitIdle(std::chrono::nanoseconds timeout) const {
  platform::sync::MutexLock lock(bgMu_);
  return bgCV_.WaitFor(lock, std::stop_token(), timeout,
                       [&]() LANTORA_REQUIRES(bgMu_) { return bgQueue_.empty() && !bgBusy_; });
}

RevokeResult Enforcer::Revoke(const Context& ctx, const sessionregistry::Identity& identity, Source source,
                              std::optional<std::chrono::system_clock::time_point> issued_at) {
  // A session ID narrows the revocation to a session; without one it covers the user, and for SSF
  // events that needs the configuration switch. Back-channel logouts are not subject to the
  // switch.
  const std::string_view scope = identity.SessionID.empty() ? "user" : "session";
  Logger logger =
      logger_.With({log::String("source", SourceLabel(source)), log::String("scope", scope),
                    log::String("subject_iss", identity.Issuer), log::String("subject_sub", identity.Subject),
                    log::String("subject_sid", identity.SessionID)});
  if (identity.IsZero()) return {0, Fail("revocation has no subject")};
  if (scope == "user" && !userLevel_ && source == Source::SSF) {
    logger.Info("ignoring user-level revocation, because ssf.user-level-revocation is disabled");
    return {};
  }
  MatchResult m = revokeMatching(ctx, logger, identity, issued_at);
  // matched includes sessions that were kept or lost to a race, so a revocation that found only
  // newer sessions does not log "matches no OpenVPN session".
  if (m.matched == 0) {
    logger.Debug("revocation matches no OpenVPN session");
    return {};
  }
  if (metrics_ && m.revoked > 0) {
    metrics_->SessionsRevoked(SourceLabel(source), scope, static_cast<uint64_t>(m.revoked));
  }
  RevokeResult result{m.revoked, {}};
  // Set even when some sessions were revoked: with two successes and one failure the result
  // carries both the count 2 and the error.
  if (!m.failures.empty()) result.status = std::unexpected(Join(std::move(m.failures)));
  return result;
}

ssf::HandleResult Enforcer::HandleEvent(const Context& ctx, const ssf::Event& event) {
  // The time of the event itself is preferred to the time the token was issued. With neither, at
  // stays empty and sessions are revoked whatever their age.
  std::optional<std::chrono::system_clock::time_point> at;
  if (event.EventTimestamp != ssf::TimePoint{}) {
    at = event.EventTimestamp;
  } else if (event.IssuedAt != ssf::TimePoint{}) {
    at = event.IssuedAt;
  }
  return Revoke(ctx,
                {.Issuer = event.Subject.Issuer,
                 .Subject = event.Subject.Subject,
                 .SessionID = event.Subject.SessionID,
                 .Email = event.Subject.Email},
                Source::SSF, at);
}

Enforcer::MatchResult Enforcer::revokeMatching(const Context& ctx, const Logger& logger,
                                               const sessionregistry::Identity& identity,
                                               std::optional<std::chrono::system_clock::time_point> issued_at) {
  MatchResult m;
  std::set<EntryKey> seen;
  for (int round = 0; round < kMaxRounds; ++round) {
    bool lostRace = false;
    for (const sessionregistry::Entry& e : sessions_->Lookup(identity)) {
      // Each key is handled once per call. This also keeps an entry that revokeEntry put back
      // after a failed kill from being tried again in the next round.
      if (!seen.insert(keyOf(e)).second) continue;
      // The allowance favours revocation: a session authenticated at most that long after the
      // issue time still ends.
      if (issued_at && e.AuthenticatedAt > *issued_at + kAuthenticatedAfterAllowance) {
        logger.Info("keeping an OpenVPN session authenticated after the revocation was issued", log::Uint("cid", e.CID),
                    log::String("session_id", e.OpenVPNSessionID));
        continue;
      }
      // Removal decides who handles the entry: if it was already gone, nothing is killed here and
      // another lookup follows.
      if (!sessions_->Remove(e)) {
        lostRace = true;
        continue;
      }
      if (auto st = revokeEntry(ctx, logger, e); st) {
        ++m.revoked;
      } else {
        // A failure is collected and the loop goes on, so one stubborn session does not shield the
        // others.
        m.failures.push_back(st.error());
      }
    }
    // Only a lost race calls for another lookup; kMaxRounds bounds the repeats when clients keep
    // disconnecting.
    if (!lostRace) break;
  }
  m.matched = static_cast<int>(seen.size());
  return m;
}

Status Enforcer::revokeEntry(const Context& ctx, const Logger& base, const sessionregistry::Entry& entry) {
  Logger logger = base.With({log::Uint("cid", entry.CID), log::String("session_id", entry.OpenVPNSessionID),
                             log::String("username", entry.Username), log::Bool("connected", entry.Connected)});
  std::vector<Error> failures;
  // The kill first: nothing slow may stand between a revocation and the end
  // of the session.
  bool killed = true;
  if (entry.Connected) {
    if (auto st = killer_->KillClient(ctx, logger, entry.CID); !st) {
      killed = false;
      logger.Error("unable to terminate the OpenVPN session of a revoked session", log::Err(st.error()));
      // Back into the registry, so that a redelivered event can try again.
      sessions_->Add(entry);
      failures.push_back(Errorf("terminate OpenVPN session: {}", st.error()));
    }
  }
  // The record goes even when the kill failed: the session must not renew
  // itself silently meanwhile.
  auto revoke = refreshState_->DeleteRefreshState(ctx, logger, entry);
  if (!revoke) {
    logger.Error("unable to delete the refresh state of a revoked session", log::Err(revoke.error()));
    failures.push_back(Errorf("delete refresh state: {}", revoke.error()));
  } else if (*revoke) {
    runInBackground(std::move(*revoke), logger);
  }
  if (!failures.empty()) {
    if (!killed) return std::unexpected(Join(std::move(failures)));
    // With the kill done, the refresh state is the only step that can have failed, so there is
    // exactly one error and nothing to join.
    return std::unexpected(failures.front());
  }
  logger.Info("revoked OpenVPN session");
  return {};
}

}  // namespace lantora::revocation
