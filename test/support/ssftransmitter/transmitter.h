// A Shared Signals transmitter for tests and benchmarks, on a loopback port
// (HTTPS by default): configuration metadata at the well-known path, its JWK
// Set, one stream configured for the receiver, and poll delivery. Published
// events stay pending until the receiver acknowledges them (or reports them
// in "setErrs"); every poll answers all pending events up to "maxEvents", and
// a poll that asks to wait is held open until an event is published or the
// hold time ends. The event tokens are real SETs signed with RSA, EC or
// Ed25519 keys; faults (status answers with Retry-After, tokens that stop
// being accepted) come on demand.
//
// Thread-safe: endpoints run on the server's connection threads while tests
// publish events and read what the receiver sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/platform/jose/jose.h"
#include "test/support/httpserver/server.h"

namespace lantora::testsupport {

inline constexpr std::string_view kSessionRevokedEvent =
    "https://schemas.openid.net/secevent/caep/event-type/session-revoked";
inline constexpr std::string_view kPollDeliveryMethod = "urn:ietf:rfc:8936";

struct SSFTransmitterOptions {
  bool tls = true;
  // Issuer path after the origin ("" or e.g. "/tenant").
  std::string issuer_path;
  std::string stream_id = "stream-1";
  std::vector<std::string> audience = {"https://vpn.example.com/"};
  std::vector<std::string> events_delivered = {std::string(kSessionRevokedEvent)};
  std::vector<std::string> critical_subject_members;
  // The first signing key; more come with AddKey.
  platform::jose::Algorithm signing_alg = platform::jose::Algorithm::RS256;
  // Bearer tokens accepted by the stream and poll endpoints; empty: any
  // request is accepted.
  std::set<std::string> accepted_tokens = {"poll-token"};
  // How long a poll with "returnImmediately" false and nothing to deliver is
  // held open.
  std::chrono::milliseconds hold{0};
};

// How one SET is signed.
struct SETSigning {
  // The key ("kid") to sign with; empty: the current signing key.
  std::string kid;
  // Sign with a fresh key that is not published, under the chosen "kid": the
  // signature of a forger.
  bool foreign_key = false;
  std::string typ = "secevent+jwt";
};

class SSFTransmitter {
 public:
  // One poll as the receiver sent it.
  struct Poll {
    boost::json::object body;
    std::string authorization;
    std::chrono::steady_clock::time_point at;
    std::vector<std::string> delivered;  // event IDs answered
    int status = 200;
  };

  explicit SSFTransmitter(SSFTransmitterOptions options = {});
  ~SSFTransmitter();
  SSFTransmitter(const SSFTransmitter&) = delete;
  SSFTransmitter& operator=(const SSFTransmitter&) = delete;

  // Origin plus issuer_path, e.g. "https://127.0.0.1:<port>".
  std::string Issuer() const;
  std::string URL(std::string_view path) const;
  std::string PollURL() const { return URL("/ssf/poll"); }
  std::string CAFile() const;
  const SSFTransmitterOptions& Options() const { return options_; }

  // A new published key for alg; it becomes the signing key. Returns its "kid".
  std::string AddKey(platform::jose::Algorithm alg);
  std::string SigningKeyID() const;
  // Takes a key out of the published set; it can still sign (a withdrawn
  // key's signatures must stop being trusted).
  void WithdrawKey(const std::string& kid);
  // The Cache-Control header of the key set's answers; empty: none.
  void SetKeySetCacheControl(std::string value);
  // Stops publishing the key set (answers 503) or publishes it again.
  void SetKeySetAvailable(bool available);
  void SetAcceptedTokens(std::set<std::string> tokens);
  void SetHold(std::chrono::milliseconds hold);

  // After `after` more requests whose path starts with path_prefix, the next
  // `count` such requests are answered with status and, when not empty, a
  // Retry-After header. Faults queue up: each starts when the one before it
  // (for that path) is used up.
  void Fail(std::string path_prefix, int status, std::string retry_after = {}, int count = 1, int after = 0);

  // Claims of a session-revoked SET about sub_id, issued now by this
  // transmitter for the stream's audience, with a fresh "jti".
  boost::json::object SessionRevokedClaims(boost::json::object sub_id) const;
  // Subject identifiers.
  static boost::json::object IssSubSubject(std::string_view iss, std::string_view sub);
  // A complex subject of a user (iss_sub) and a session (opaque "id").
  static boost::json::object SessionSubject(std::string_view iss, std::string_view sub, std::string_view sid);

  // Signs claims as a SET.
  std::string Sign(const boost::json::object& claims, const SETSigning& signing = {}) const;
  // Queues a SET text under an event ID for delivery; wakes held polls.
  void Publish(std::string jti, std::string set);
  // Signs and queues claims under their "jti"; returns the "jti".
  std::string Publish(const boost::json::object& claims, const SETSigning& signing = {});

  std::vector<Poll> Polls() const;
  // Waits until at least n polls were answered.
  bool WaitForPolls(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until the receiver acknowledged or refused event jti (a poll that
  // says so may still be held open).
  bool WaitUntilSettled(const std::string& jti, std::chrono::milliseconds timeout) const;
  // Events published and neither acknowledged nor refused.
  std::vector<std::string> Pending() const;
  std::vector<std::string> Acknowledged() const;
  // Refusals from "setErrs": event ID to {"err", "description"}.
  std::map<std::string, std::pair<std::string, std::string>> Refused() const;
  int KeySetRequests() const;

  struct State;

 private:
  ServerResponse serve(const ServerRequest& req);
  ServerResponse poll(const ServerRequest& req);

  SSFTransmitterOptions options_;
  std::unique_ptr<State> state_;
  std::unique_ptr<HTTPServer> server_;
};

}  // namespace lantora::testsupport
