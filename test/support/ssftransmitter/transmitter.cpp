/*
 * Answers a receiver's HTTP requests from one mutex-guarded state that tests change and read on
 * their own threads. Each request enters serve(), where a queued fault may answer it first;
 * metadata and key set need no token, while stream and poll come after the token check. poll()
 * settles what the receiver reports, waits if allowed, and delivers what is still pending. One
 * condition variable links both sides: publishing wakes held polls, and poll activity wakes
 * waiting test calls. options_ stays unchanged after construction, so it is read without the lock.
 */
#include "test/support/ssftransmitter/transmitter.h"

#include <algorithm>
#include <deque>
#include <utility>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace lantora::testsupport {

namespace json = boost::json;
namespace jose = platform::jose;

namespace {

ServerResponse jsonResponse(int status, const json::value& body) {
  ServerResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = json::serialize(body);
  return r;
}

ServerResponse errorResponse(int status, std::string_view error, std::string_view description) {
  return jsonResponse(status, json::object{{"error", error}, {"description", description}});
}

json::array toArray(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Once the server runs, mu guards these fields. Threads waiting for different conditions share cv,
// so wake-ups use notify_all and each waiter rechecks its own condition.
struct SSFTransmitter::State {
  struct Key {
    std::string kid;
    jose::Algorithm alg;
    jose::PrivateKey key;
    bool published = true;
  };
  struct Fault {
    std::string prefix;
    int status;
    std::string retry_after;
    int count;
    // Used up before count: with after 1 and count 2, the first matching request is served
    // normally and the next two get the fault.
    int after;
  };

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Key> keys;
  std::string signing_kid;
  bool key_set_available = true;
  std::string key_set_cache_control;
  std::set<std::string> accepted_tokens;
  std::chrono::milliseconds hold{0};
  std::deque<Fault> faults;
  // Pending events in publication order.
  std::vector<std::pair<std::string, std::string>> pending;
  std::vector<std::string> acked;
  std::map<std::string, std::pair<std::string, std::string>> refused;
  std::vector<Poll> polls;
  int key_set_requests = 0;
  int next_jti = 0;
  bool stopping = false;

  // The caller must hold mu, and the pointer is good only while it does, since AddKey can move the
  // vector's elements. Returns null for an unknown kid.
  const Key* find(std::string_view kid) const {
    for (const auto& k : keys) {
      if (k.kid == kid) return &k;
    }
    return nullptr;
  }
};

SSFTransmitter::SSFTransmitter(SSFTransmitterOptions options)
    : options_(std::move(options)), state_(std::make_unique<State>()) {
  // Tokens and hold time are copied into the state because setters change them later under the
  // lock. The key is added before the server starts, so the first key set request finds one.
  state_->accepted_tokens = options_.accepted_tokens;
  state_->hold = options_.hold;
  AddKey(options_.signing_alg);
  ServerOptions so;
  so.tls = options_.tls;
  server_ = std::make_unique<HTTPServer>([this](const ServerRequest& req) { return serve(req); }, so);
}

SSFTransmitter::~SSFTransmitter() {
  {
    // Setting the flag under the lock keeps a poll from missing it between checking its condition
    // and going to sleep. The server then goes first, while state_, which its handlers use, still
    // exists.
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  server_.reset();
}

std::string SSFTransmitter::Issuer() const { return server_->URL(options_.issuer_path); }
std::string SSFTransmitter::URL(std::string_view path) const { return server_->URL(path); }
std::string SSFTransmitter::CAFile() const { return server_->CAFile(); }

std::string SSFTransmitter::AddKey(jose::Algorithm alg) {
  auto key = jose::PrivateKey::Generate(alg);
  if (!key) throw std::runtime_error("generate key: " + key.error().Text());
  std::lock_guard lock(state_->mu);
  // Keys are never removed from the list, only unpublished, so the numbers do not repeat: key-1-
  // for the first, then key-2-.
  std::string kid = fmt::format("key-{}-{}", state_->keys.size() + 1, jose::AlgorithmName(alg));
  state_->keys.push_back({kid, alg, *key});
  state_->signing_kid = kid;
  return kid;
}

std::string SSFTransmitter::SigningKeyID() const {
  std::lock_guard lock(state_->mu);
  return state_->signing_kid;
}

// The signing key is not switched: if kid is the current one, Sign keeps using it by default until
// AddKey adds another. An unknown kid changes nothing.
void SSFTransmitter::WithdrawKey(const std::string& kid) {
  std::lock_guard lock(state_->mu);
  for (auto& k : state_->keys) {
    if (k.kid == kid) k.published = false;
  }
}

void SSFTransmitter::SetKeySetCacheControl(std::string value) {
  std::lock_guard lock(state_->mu);
  state_->key_set_cache_control = std::move(value);
}

void SSFTransmitter::SetKeySetAvailable(bool available) {
  std::lock_guard lock(state_->mu);
  state_->key_set_available = available;
}

void SSFTransmitter::SetAcceptedTokens(std::set<std::string> tokens) {
  std::lock_guard lock(state_->mu);
  state_->accepted_tokens = std::move(tokens);
}

void SSFTransmitter::SetHold(std::chrono::milliseconds hold) {
  std::lock_guard lock(state_->mu);
  state_->hold = hold;
}

void SSFTransmitter::Fail(std::string path_prefix, int status, std::string retry_after, int count, int after) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back({std::move(path_prefix), status, std::move(retry_after), count, after});
}

json::object SSFTransmitter::IssSubSubject(std::string_view iss, std::string_view sub) {
  return {{"format", "iss_sub"}, {"iss", iss}, {"sub", sub}};
}

json::object SSFTransmitter::SessionSubject(std::string_view iss, std::string_view sub, std::string_view sid) {
  return {{"format", "complex"},
          {"user", IssSubSubject(iss, sub)},
          {"session", json::object{{"format", "opaque"}, {"id", sid}}}};
}

// A const method can still draw a number, since the counter lives behind state_. The seventh call
// yields jti set-000007 and txn txn-7.
json::object SSFTransmitter::SessionRevokedClaims(json::object sub_id) const {
  int n = 0;
  {
    std::lock_guard lock(state_->mu);
    n = ++state_->next_jti;
  }
  int64_t now = unixNow();
  json::object claims;
  claims["iss"] = Issuer();
  claims["jti"] = fmt::format("set-{:06d}", n);
  claims["iat"] = now;
  // A single audience is written as a plain string, and any other count, including none, as an
  // array.
  if (options_.audience.size() == 1) {
    claims["aud"] = options_.audience.front();
  } else {
    claims["aud"] = toArray(options_.audience);
  }
  claims["txn"] = fmt::format("txn-{}", n);
  claims["sub_id"] = std::move(sub_id);
  claims["events"] =
      json::object{{kSessionRevokedEvent,
                    json::object{{"event_timestamp", now},
                                 {"initiating_entity", "admin"},
                                 {"reason_admin", json::object{{"en", "Account disabled by an administrator"}}}}}};
  return claims;
}

std::string SSFTransmitter::Sign(const json::object& claims, const SETSigning& signing) const {
  std::optional<State::Key> key;
  {
    // The key is copied out under the lock, so signing runs without it and a concurrent AddKey
    // cannot invalidate what is used. Whether the key is published is not checked.
    std::lock_guard lock(state_->mu);
    const State::Key* k = state_->find(signing.kid.empty() ? state_->signing_kid : signing.kid);
    if (k == nullptr) throw std::runtime_error("no key " + signing.kid);
    key = *k;
  }
  // Only the private key is replaced; the kid and algorithm stay, so the token names a key whose
  // public half does not verify it.
  if (signing.foreign_key) {
    auto forged = jose::PrivateKey::Generate(key->alg);
    if (!forged) throw std::runtime_error("generate key: " + forged.error().Text());
    key->key = *forged;
  }
  json::object header;
  if (!signing.typ.empty()) header["typ"] = signing.typ;
  auto token = jose::SignCompact(key->alg, key->key, json::serialize(claims), key->kid, header);
  if (!token) throw std::runtime_error("sign: " + token.error().Text());
  return *token;
}

void SSFTransmitter::Publish(std::string jti, std::string set) {
  {
    std::lock_guard lock(state_->mu);
    state_->pending.emplace_back(std::move(jti), std::move(set));
  }
  state_->cv.notify_all();
}

std::string SSFTransmitter::Publish(const json::object& claims, const SETSigning& signing) {
  std::string jti;
  // Claims without a string jti are queued under an empty ID.
  if (const auto* v = claims.if_contains("jti"); v != nullptr && v->is_string()) jti = std::string(v->as_string());
  Publish(jti, Sign(claims, signing));
  return jti;
}

std::vector<SSFTransmitter::Poll> SSFTransmitter::Polls() const {
  std::lock_guard lock(state_->mu);
  return state_->polls;
}

bool SSFTransmitter::WaitForPolls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // Faulted polls and those refused with 401 are recorded too, so they count here; a poll answered
  // 400 for its body is not. Returns false if the time runs out first.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->polls.size() >= n; });
}

bool SSFTransmitter::WaitUntilSettled(const std::string& jti, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    return state_->refused.contains(jti) ||
           std::find(state_->acked.begin(), state_->acked.end(), jti) != state_->acked.end();
  });
}

std::vector<std::string> SSFTransmitter::Pending() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& [jti, set] : state_->pending) out.push_back(jti);
  return out;
}

std::vector<std::string> SSFTransmitter::Acknowledged() const {
  std::lock_guard lock(state_->mu);
  return state_->acked;
}

std::map<std::string, std::pair<std::string, std::string>> SSFTransmitter::Refused() const {
  std::lock_guard lock(state_->mu);
  return state_->refused;
}

int SSFTransmitter::KeySetRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->key_set_requests;
}

ServerResponse SSFTransmitter::serve(const ServerRequest& req) {
  std::string path = req.target.substr(0, req.target.find('?'));
  {
    std::lock_guard lock(state_->mu);
    for (auto it = state_->faults.begin(); it != state_->faults.end(); ++it) {
      if (!path.starts_with(it->prefix)) continue;
      // Only the first fault matching the path is considered; breaking here lets this request
      // through and keeps later faults for the same path from counting down yet.
      if (it->after > 0) {
        --it->after;
        break;
      }
      // The answer is built before the erase, which invalidates the iterator; the return below
      // means the loop never advances it.
      ServerResponse r = errorResponse(it->status, "temporarily_unavailable", "fault on demand");
      if (!it->retry_after.empty()) r.headers.emplace_back("Retry-After", it->retry_after);
      if (--it->count <= 0) state_->faults.erase(it);
      // The attempt is recorded with nothing delivered, and its acknowledgements are not applied.
      // An unreadable body is stored as an empty object.
      if (path == "/ssf/poll") {
        boost::system::error_code ec;
        json::value body = json::parse(req.body, ec);
        state_->polls.push_back({ec || !body.is_object() ? json::object() : body.as_object(),
                                 req.Header("Authorization"),
                                 std::chrono::steady_clock::now(),
                                 {},
                                 r.status});
      }
      state_->cv.notify_all();
      return r;
    }
  }
  // The issuer path follows the well-known part: issuer path /tenant is served at
  // /.well-known/ssf-configuration/tenant.
  if (req.method == "GET" && path == "/.well-known/ssf-configuration" + options_.issuer_path) {
    json::object md{{"issuer", Issuer()},
                    {"jwks_uri", URL("/jwks")},
                    {"configuration_endpoint", URL("/ssf/stream")},
                    {"delivery_methods_supported", json::array{kPollDeliveryMethod}}};
    if (!options_.critical_subject_members.empty()) {
      md["critical_subject_members"] = toArray(options_.critical_subject_members);
    }
    return jsonResponse(200, md);
  }
  if (req.method == "GET" && path == "/jwks") {
    std::lock_guard lock(state_->mu);
    // Counted before the availability check, so 503 answers from here are included, but requests
    // that a queued fault answered are not.
    ++state_->key_set_requests;
    if (!state_->key_set_available) return errorResponse(503, "temporarily_unavailable", "key set unavailable");
    json::array keys;
    for (const auto& k : state_->keys) {
      if (k.published) keys.emplace_back(k.key.Public(k.kid, k.alg).ToJWK());
    }
    ServerResponse r = jsonResponse(200, json::object{{"keys", std::move(keys)}});
    if (!state_->key_set_cache_control.empty()) r.headers.emplace_back("Cache-Control", state_->key_set_cache_control);
    return r;
  }
  bool stream = path == "/ssf/stream" && req.method == "GET";
  bool poll = path == "/ssf/poll" && req.method == "POST";
  if (!stream && !poll) return errorResponse(404, "not_found", "no such endpoint");
  {
    // This scope ends before poll() is called, because poll() locks the same non-recursive mutex
    // and would otherwise deadlock.
    std::lock_guard lock(state_->mu);
    if (!state_->accepted_tokens.empty()) {
      std::string auth = req.Header("Authorization");
      bool ok = auth.starts_with("Bearer ") && state_->accepted_tokens.contains(auth.substr(7));
      if (!ok) {
        ServerResponse r = errorResponse(401, "invalid_token", "the access token is not accepted");
        r.headers.emplace_back("WWW-Authenticate", "Bearer error=\"invalid_token\"");
        if (poll) {
          state_->polls.push_back({{}, auth, std::chrono::steady_clock::now(), {}, 401});
          state_->cv.notify_all();
        }
        return r;
      }
    }
  }
  if (stream) {
    return jsonResponse(
        200, json::object{{"stream_id", options_.stream_id},
                          {"iss", Issuer()},
                          {"aud", toArray(options_.audience)},
                          {"delivery", json::object{{"method", kPollDeliveryMethod}, {"endpoint_url", PollURL()}}},
                          {"events_delivered", toArray(options_.events_delivered)}});
  }
  return this->poll(req);
}

// Settles first, then waits, then delivers, so an event acknowledged in this request has left the
// pending list before its answer is built. The arrival time is taken before any hold.
ServerResponse SSFTransmitter::poll(const ServerRequest& req) {
  Poll record;
  record.at = std::chrono::steady_clock::now();
  record.authorization = req.Header("Authorization");
  boost::system::error_code ec;
  json::value body = json::parse(req.body, ec);
  if (ec || !body.is_object()) return errorResponse(400, "invalid_request", "the poll body is not a JSON object");
  record.body = body.as_object();
  const json::object& b = record.body;

  std::unique_lock lock(state_->mu);
  auto settle = [&](const std::string& jti) {
    std::erase_if(state_->pending, [&](const auto& p) { return p.first == jti; });
  };
  if (const auto* ack = b.if_contains("ack"); ack != nullptr && ack->is_array()) {
    for (const auto& id : ack->as_array()) {
      if (!id.is_string()) continue;
      std::string jti(id.as_string());
      settle(jti);
      state_->acked.push_back(jti);
    }
  }
  if (const auto* errs = b.if_contains("setErrs"); errs != nullptr && errs->is_object()) {
    for (const auto& [id, v] : errs->as_object()) {
      std::string code, description;
      if (v.is_object()) {
        if (const auto* e = v.as_object().if_contains("err"); e && e->is_string()) code = e->as_string();
        if (const auto* d = v.as_object().if_contains("description"); d && d->is_string()) description = d->as_string();
      }
      settle(std::string(id));
      state_->refused[std::string(id)] = {code, description};
    }
  }
  // Notified before the possible hold, so WaitUntilSettled can return while this poll is still
  // open.
  state_->cv.notify_all();
  // A negative value means no limit, which is also what a missing or non-integer maxEvents gives.
  int64_t max_events = -1;
  if (const auto* m = b.if_contains("maxEvents"); m != nullptr && m->is_int64()) max_events = m->as_int64();
  bool immediately = false;
  if (const auto* r = b.if_contains("returnImmediately"); r != nullptr && r->is_bool()) immediately = r->as_bool();

  // With maxEvents 0 nothing could be delivered, so a request that only acknowledges returns at
  // once. The wait releases the lock, letting Publish and other polls proceed.
  if (!immediately && max_events != 0 && state_->pending.empty() && state_->hold.count() > 0) {
    state_->cv.wait_for(lock, state_->hold, [&] { return state_->stopping || !state_->pending.empty(); });
  }
  json::object sets;
  for (const auto& [jti, set] : state_->pending) {
    if (max_events >= 0 && static_cast<int64_t>(sets.size()) >= max_events) break;
    sets[jti] = set;
    record.delivered.push_back(jti);
  }
  // With three pending events and maxEvents 2, two are sent and 2 < 3 reports more. Sent events
  // stay in pending, so a later poll gets them again unless they are settled.
  bool more = sets.size() < state_->pending.size();
  // Recorded only now, after any hold, so the list follows the order of completion, not of
  // arrival. b refers into record and must not be used after the move.
  state_->polls.push_back(std::move(record));
  lock.unlock();
  state_->cv.notify_all();
  return jsonResponse(200, json::object{{"sets", std::move(sets)}, {"moreAvailable", more}});
}

}  // namespace lantora::testsupport
