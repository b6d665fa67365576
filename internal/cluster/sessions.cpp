/*
 * Keeps a daemon's session registry in one Redis hash and compares what was restored with
 * OpenVPN's client list. Registry callbacks put changes into a map under a mutex and return; Run
 * takes the whole map, seals each entry with its time of writing and sends the changes as one
 * batch. What fails goes back into the map unless something newer replaced it. Load reads the hash
 * back and deletes what it refuses. The time of writing is what later lets Reconcile tell a
 * restored client from another one under the same ID.
 */
#include <charconv>
#include <set>

#include "internal/cluster/cluster.h"
#include "internal/cluster/internal.h"
#include "internal/sessionregistry/codec.h"

namespace lantora::cluster {

namespace log = platform::log;
using namespace std::chrono_literals;

namespace {

// Fields written per round trip at most.
constexpr size_t kFieldsPerCommand = 500;
// Deadline of the last write when the store stops.
constexpr auto kFinalWriteTimeout = 2s;

// The view borrows the memory of s, so s must outlive its use.
crypto::ByteView bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

// Reverses what writeOnce stores: opens the sealed value, then splits it at the first space into
// Unix seconds and the encoded entry.
Result<StoredSession> SessionStore::openStored(const redis::Reply& value) const {
  auto sealed = value.String();
  if (!sealed) return Fail(sealed.error());
  auto plain = Open(*options_.cipher, *sealed);
  if (!plain) return Fail(plain.error());
  size_t space = plain->find(' ');
  if (space == std::string::npos) return Fail("no time of writing");
  int64_t written = 0;
  auto [end, ec] = std::from_chars(plain->data(), plain->data() + space, written);
  // The number must fill everything before the space: "12x ..." and a text that starts with a
  // space are both refused.
  if (ec != std::errc() || end != plain->data() + space) return Fail("no time of writing");
  auto saved = sessionregistry::DecodeSaved(std::string_view(*plain).substr(space + 1));
  if (!saved) return Fail(saved.error());
  return StoredSession{std::move(*saved), TimePoint(std::chrono::seconds(written))};
}

Result<std::string> Seal(const crypto::Cipher& cipher, std::string_view plain) {
  auto sealed = cipher.EncryptBytes(bytes(plain));
  if (!sealed) return Fail("seal: {}", sealed.error());
  return std::string(sealed->begin(), sealed->end());
}

Result<std::string> Open(const crypto::Cipher& cipher, std::string_view sealed) {
  auto plain = cipher.DecryptBytes(bytes(sealed));
  if (!plain) return Fail("open: {}", plain.error());
  return std::string(plain->begin(), plain->end());
}

SessionStore::SessionStore(log::Logger logger, redis::Client client, SessionStoreOptions options,
                           std::shared_ptr<FaultLog> faults)
    : logger_(std::move(logger)), client_(std::move(client)), options_(std::move(options)), faults_(std::move(faults)) {
  // The clock times the waits between retries; now stamps the entries. Either may be left unset by
  // the caller.
  if (options_.clock == nullptr) options_.clock = &lantora::Clock::Real();
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

// Client ID 42 gives "c:42", a dormant entry "d:" and its session ID; the prefixes keep the two
// kinds from colliding. An entry that changes between connected and dormant therefore changes its
// field, and the old field has to be erased with the entry as it was before.
std::string SessionStore::Field(const sessionregistry::Entry& entry) {
  return entry.Connected ? "c:" + std::to_string(entry.CID) : "d:" + entry.OpenVPNSessionID;
}

// Replaces a change to the same field that is still waiting, so several changes between two writes
// cost one. The time is taken here and not when Redis accepts the entry, so a delayed write
// doesn't make the entry look newer than it is.
void SessionStore::Stored(const sessionregistry::Saved& saved, bool) {
  platform::sync::MutexLock lock(mu_);
  pending_.insert_or_assign(Field(saved.Entry), Pending{saved, options_.now()});
  cv_.NotifyAll();
}

// Leaves a delete marker instead of just removing the waiting change, because an earlier write may
// already have put the field into Redis or be on its way there.
void SessionStore::Erased(const sessionregistry::Entry& entry) {
  platform::sync::MutexLock lock(mu_);
  pending_.insert_or_assign(Field(entry), Pending{std::nullopt, options_.now()});
  cv_.NotifyAll();
}

void SessionStore::Rewrite(std::vector<sessionregistry::Saved> all) {
  std::vector<StoredSession> sessions;
  sessions.reserve(all.size());
  const TimePoint now = options_.now();
  for (auto& s : all) sessions.push_back({std::move(s), now});
  platform::sync::MutexLock lock(mu_);
  rewrite_ = std::move(sessions);
  // Changes reported before this call count as contained in the new list; later ones are applied
  // on top of it.
  pending_.clear();
  cv_.NotifyAll();
}

Result<std::vector<StoredSession>> SessionStore::Load(const Context& ctx) {
  const std::string key = options_.keys.Sessions();
  auto r = client_.Do(ctx, {"HGETALL", key});
  if (!r) {
    faults_->Failed("sessions", r.error());
    return Fail("read saved sessions: {}", r.error());
  }
  auto items = r->Elements();
  if (!items) return Fail("read saved sessions: {}", items.error());
  faults_->Succeeded();
  std::vector<StoredSession> out;
  std::vector<std::string> drop;
  const auto now = std::chrono::system_clock::now();
  int refused = 0;
  // HGETALL answers with fields and values in turn, hence the steps of two.
  for (size_t i = 0; i + 1 < items->size(); i += 2) {
    auto field = (*items)[i].String();
    if (!field) continue;
    Result<StoredSession> parsed = openStored((*items)[i + 1]);
    // An entry that opens but belongs under another field is refused too: client 8 stored as "c:7"
    // would otherwise be restored from a field that its own later changes never touch.
    if (parsed && Field(parsed->saved.Entry) != *field) parsed = Fail("stored under another name");
    if (!parsed) {
      if (refused++ == 0) {
        logger_.Warn("refusing saved sessions in the shared Redis store that do not open or parse; deleting them",
                     log::String("key", key), log::Err(parsed.error()));
      }
      drop.push_back(*field);
      continue;
    }
    // The expiry counts for dormant entries alone; connected ones are returned whatever their
    // ExpiresAt, and Reconcile can sort them out.
    if (!parsed->saved.Entry.Connected && parsed->saved.ExpiresAt <= now) {
      drop.push_back(*field);
      continue;
    }
    out.push_back(std::move(*parsed));
  }
  // Splits the deletes: 1200 fields go out as 500, 500 and 200.
  for (size_t i = 0; i < drop.size(); i += kFieldsPerCommand) {
    std::vector<std::string> cmd{"HDEL", key};
    for (size_t j = i; j < std::min(drop.size(), i + kFieldsPerCommand); ++j) cmd.push_back(drop[j]);
    redis::Batch batch;
    batch.Add(cmd);
    (void)client_.Do(ctx, batch);  // what stays is refused again next time
  }
  return out;
}

// Takes all waiting changes in one step and sends them without holding the mutex, so callbacks
// aren't held up by Redis. Repeating a batch ends in the same contents, so a failed one can be
// sent again whole.
Status SessionStore::writeOnce(const Context& ctx) {
  std::map<std::string, Pending> pending;
  std::optional<std::vector<StoredSession>> rewrite;
  {
    platform::sync::MutexLock lock(mu_);
    pending.swap(pending_);
    rewrite.swap(rewrite_);
    writing_ = true;
  }
  const std::string key = options_.keys.Sessions();
  redis::Batch batch;
  std::vector<std::string> set{"HSET", key};
  std::vector<std::string> del{"HDEL", key};
  // The first two elements are the command and the key. A command without fields is left out,
  // since Redis rejects it, and the shortened vector is ready for the next group.
  auto flush = [&](std::vector<std::string>& cmd) {
    if (cmd.size() > 2) batch.Add(cmd);
    cmd.resize(2);
  };
  // One entry that can't be sealed keeps the whole batch from being sent, so that a rewrite
  // doesn't delete the hash and then store just a part of it.
  Status sealed;
  auto put = [&](const sessionregistry::Saved& s, TimePoint written) {
    auto value =
        Seal(*options_.cipher,
             fmt::format("{} {}", std::chrono::duration_cast<std::chrono::seconds>(written.time_since_epoch()).count(),
                         sessionregistry::EncodeSaved(s)));
    if (!value) {
      sealed = Fail(value.error());
      return;
    }
    set.push_back(Field(s.Entry));
    set.push_back(std::move(*value));
    if (set.size() >= 2 + 2 * kFieldsPerCommand) flush(set);
  };
  // The old contents go first, then the full list, then the changes made since, so for a field in
  // both the later change wins.
  if (rewrite) {
    batch.Add({"DEL", key});
    for (const auto& s : *rewrite) put(s.saved, s.written);
  }
  for (const auto& [field, p] : pending) {
    if (p.saved) {
      put(*p.saved, p.written);
    } else {
      flush(set);  // in order: a write before a delete of the same entry
      del.push_back(field);
      if (del.size() >= 2 + kFieldsPerCommand) flush(del);
    }
  }
  flush(set);
  flush(del);
  Status result = sealed;
  if (result && !batch.Empty()) {
    auto replies = client_.Do(ctx, batch);
    if (!replies) {
      result = Fail(replies.error());
    } else {
      // The round trip can succeed while a single command is refused; one such reply makes the
      // whole batch count as failed.
      for (const auto& reply : *replies) {
        if (auto err = reply.ServerErr()) {
          result = Fail(*err);
          break;
        }
      }
    }
  }
  // Clearing writing_ and putting failed changes back happen under one lock, so WaitWritten can't
  // see an empty map in between.
  platform::sync::MutexLock lock(mu_);
  writing_ = false;
  if (!result) {
    // Written again with what changed since; newer changes win.
    if (!rewrite_) {
      // If a newer rewrite is waiting, everything taken here is outdated and dropped. Otherwise
      // try_emplace puts back just those fields that haven't changed again meanwhile.
      if (rewrite) rewrite_ = std::move(rewrite);
      for (auto& [field, p] : pending) pending_.try_emplace(field, std::move(p));
    }
  }
  cv_.NotifyAll();
  return result;
}

Status SessionStore::Run(const Context& ctx) {
  std::chrono::nanoseconds retry = 1s;
  while (!ctx.Done()) {
    {
      platform::sync::MutexLock lock(mu_);
      cv_.Wait(lock, ctx.StopToken(),
               [&]() LANTORA_REQUIRES(mu_) { return !pending_.empty() || rewrite_.has_value(); });
    }
    if (ctx.Done()) break;
    if (auto st = writeOnce(ctx); !st) {
      // A write cut short by the stop isn't reported as a store failure; its changes are back in
      // the map for the last write below.
      if (ctx.Done()) break;
      faults_->Failed("sessions", st.error());
      auto [w, cancel] = WithTimeout(ctx, std::chrono::duration_cast<lantora::Clock::Duration>(retry), *options_.clock);
      w.Wait();
      cancel();
      // Waits 1, 2, 4, 8, 16 and then 30 seconds, starting over at 1 after a success. Changes go
      // on collecting meanwhile.
      retry = std::min<std::chrono::nanoseconds>(retry * 2, kMaxRetry);
      continue;
    }
    faults_->Succeeded();
    retry = 1s;
  }
  bool left;
  {
    platform::sync::MutexLock lock(mu_);
    left = !pending_.empty() || rewrite_.has_value();
  }
  if (left) {
    // ctx has ended by now and would stop the write at once, so this one gets a context of its
    // own.
    auto [last, cancel] = WithTimeout(Context::Background(), kFinalWriteTimeout);
    if (auto st = writeOnce(last); !st) {
      logger_.Warn("unable to save the last session changes in the shared Redis store", log::Err(st.error()));
    }
    cancel();
  }
  return {};
}

// The writing_ flag is needed because both containers are already empty while a batch is still on
// its way.
bool SessionStore::WaitWritten(std::chrono::nanoseconds timeout) {
  platform::sync::MutexLock lock(mu_);
  return cv_.WaitFor(lock, timeout, [&]() LANTORA_REQUIRES(mu_) { return pending_.empty() && !rewrite_ && !writing_; });
}

std::string EncodeSessionSection(std::span<const sessionregistry::Saved> saved, TimePoint written) {
  return fmt::format("{} {}", std::chrono::duration_cast<std::chrono::seconds>(written.time_since_epoch()).count(),
                     sessionregistry::EncodeSavedList(saved));
}

// One time stands in front of the whole list, so each entry gets the same one. Expired dormant
// entries aren't filtered out here.
Result<std::vector<StoredSession>> DecodeSessionSection(std::string_view text) {
  const size_t space = text.find(' ');
  int64_t written = 0;
  if (space == std::string_view::npos) return Fail("saved sessions have no time of writing");
  auto [end, ec] = std::from_chars(text.data(), text.data() + space, written);
  if (ec != std::errc() || end != text.data() + space) return Fail("saved sessions have no time of writing");
  auto saved = sessionregistry::DecodeSavedList(text.substr(space + 1));
  if (!saved) return Fail(saved.error());
  std::vector<StoredSession> out;
  out.reserve(saved->size());
  for (auto& s : *saved) out.push_back({std::move(s), TimePoint(std::chrono::seconds(written))});
  return out;
}

// With an entry written at second 1000, a client connected since 1000 or earlier is the same one,
// and since 1001 another. Then the ID lands in both lists: the old entry is gone and the listed
// client is unknown. When the time isn't known (0), the ID alone decides.
Reconciled Reconcile(std::span<const StoredSession> restored, std::span<const ListedClient> listed) {
  std::map<uint64_t, int64_t> since;
  for (const auto& c : listed) since.emplace(c.cid, c.connectedSince);
  Reconciled out;
  std::set<uint64_t> known;
  for (const auto& s : restored) {
    const auto& e = s.saved.Entry;
    if (!e.Connected) continue;
    auto it = since.find(e.CID);
    const int64_t written = std::chrono::duration_cast<std::chrono::seconds>(s.written.time_since_epoch()).count();
    // A client that connected after the entry was last written is another
    // one under a reused ID (OpenVPN restarted meanwhile).
    if (it == since.end() || (it->second != 0 && it->second > written)) {
      out.gone.push_back(e);
      continue;
    }
    known.insert(e.CID);
  }
  for (const auto& c : listed) {
    if (!known.contains(c.cid)) out.unknown.push_back(c.cid);
  }
  return out;
}

}  // namespace lantora::cluster
