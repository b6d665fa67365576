/*
 * Polls the transmitter in a loop and sorts the events it returns. Run drives it: pollOnce sends
 * the pending verdicts and fetches the next batch, process passes the events in turn to
 * processSET, and the outcome of the batch decides how long sleep waits. A final verdict goes into
 * ack_ or setErrs_, which travel with the next poll rather than in a request of their own. Both
 * lists are emptied only when a poll succeeds, and flush sends what they still hold once the
 * context has ended. The free functions do the encoding, decoding and delay arithmetic without
 * touching that state.
 */
#include "internal/ssf/receiver.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/platform/text/quote.h"
#include "internal/ssf/discovery_impl.h"
#include "internal/ssf/receiver_impl.h"
#include "internal/ssf/subject.h"

namespace lantora::ssf {

namespace json = boost::json;
namespace httpclient = platform::httpclient;
namespace log = platform::log;
using namespace std::chrono_literals;

namespace {

// Used when no sink is given, so that the loop never tests for one.
class NoopMetrics final : public Metrics {
 public:
  void SSFEvent(std::string_view) override {}
  void SSFPollError() override {}
  void SSFPollSucceeded(std::chrono::system_clock::time_point) override {}
};

// Empty lists are left out, so an idle poll is just {"maxEvents":100,"returnImmediately":false}.
// Members are serialized in the order they are inserted here, and the tests compare that text.
std::string encodePollRequest(const std::map<std::string, SetErr>& setErrs, const std::vector<std::string>& ack,
                              int64_t maxEvents, bool returnImmediately) {
  json::object body;
  if (!setErrs.empty()) {
    json::object errs;
    for (const auto& [id, e] : setErrs) errs[id] = json::object{{"err", e.err}, {"description", e.description}};
    body["setErrs"] = std::move(errs);
  }
  if (!ack.empty()) {
    json::array ids;
    for (const auto& id : ack) ids.emplace_back(id);
    body["ack"] = std::move(ids);
  }
  body["maxEvents"] = maxEvents;
  body["returnImmediately"] = returnImmediately;
  return json::serialize(body);
}

// A null "sets" or "moreAvailable" counts as absent. A wrong type for either fails the whole
// answer, while a wrong type inside "sets" costs just that member.
Result<PollResult> decodePollResponse(std::string_view text) {
  auto v = parseJSON(text);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail("poll response is not a JSON object");
  PollResult out;
  const json::object& o = v->as_object();
  if (const auto* sets = o.if_contains("sets"); sets != nullptr && !sets->is_null()) {
    if (!sets->is_object()) return Fail("sets is not a JSON object");
    for (const auto& [id, set] : sets->as_object()) {
      if (set.is_string()) {
        out.sets[std::string(id)] = std::string(set.as_string());
      } else {
        // One broken member spoils none of the others.
        out.malformed[std::string(id)] = fmt::format("sets member {} is not a string", platform::text::Quote(id));
      }
    }
  }
  if (const auto* more = o.if_contains("moreAvailable"); more != nullptr && !more->is_null()) {
    if (!more->is_bool()) return Fail("moreAvailable is not a boolean");
    out.more_available = more->as_bool();
  }
  return out;
}

// An HTTP date in one of the three forms HTTP allows, as seconds since the
// epoch.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(const std::string& text) {
  static constexpr const char* kLayouts[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
      "%a %b %e %H:%M:%S %Y",       // asctime: Sun Nov  6 08:49:37 1994
  };
  for (const char* layout : kLayouts) {
    // Zeroed anew for each layout, because a failed strptime may already have filled some fields.
    struct tm tm {};
    const char* end = strptime(text.c_str(), layout, &tm);
    // strptime returns the first character it did not consume, so text left over after a date
    // rules the layout out.
    if (end == nullptr || *end != '\0') continue;
    // The forms are all in GMT; mktime would read the fields in the local time zone.
    time_t t = timegm(&tm);
    if (t == static_cast<time_t>(-1)) continue;
    return std::chrono::system_clock::from_time_t(t);
  }
  return std::nullopt;
}

}  // namespace

Result<PollResult> poll(const Context& ctx, const httpclient::Client& client, const std::string& endpoint,
                        TokenSource& tokens, const std::map<std::string, SetErr>& setErrs,
                        const std::vector<std::string>& ack, int64_t maxEvents, bool returnImmediately,
                        const NowFunc& now) {
  httpclient::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.body = encodePollRequest(setErrs, ack, maxEvents, returnImmediately);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  if (auto st = setBearerToken(ctx, req, tokens); !st) return std::unexpected(st.error());

  httpclient::Options opts;
  opts.max_body_bytes = kMaxPollResponseBytes;
  opts.max_error_body_bytes = kMaxPollErrorBytes;
  // A longer error answer is cut and dropped; a longer poll answer fails to
  // decode below.
  opts.truncate = true;
  auto resp = client.Do(ctx, std::move(req), opts);
  if (!resp) return Fail("poll {}: {}", endpoint, resp.error());
  if (resp->status == 200) {
    if (resp->truncated) {
      return Fail("decode poll response: {}", Errorf("the answer is longer than {} bytes", kMaxPollResponseBytes));
    }
    auto out = decodePollResponse(resp->body);
    if (!out) return Fail("decode poll response: {}", out.error());
    return out;
  }
  // Dropped so that the next poll does not present the refused token again.
  if (resp->status == 401 || resp->status == 403) tokens.Invalidate();
  // now() is called here, after the answer, so a wait given as a date is not lengthened by the
  // time the poll took: an answer at 08:51:17 naming 08:51:37 yields 20 s.
  return std::unexpected(NewStatusError(
      {.URL = endpoint, .StatusCode = resp->status, .RetryAfter = retryAfter(resp->status, resp->headers, now())}));
}

std::chrono::nanoseconds retryAfter(int status, const httpclient::Headers& headers,
                                    std::chrono::system_clock::time_point now) {
  if (status != 429 && status != 503) return 0ns;
  std::string value = headers.Get("Retry-After").value_or("");
  if (value.empty()) return 0ns;
  int64_t seconds = 0;
  const char* first = value.data();
  const char* last = value.data() + value.size();
  // from_chars accepts a leading minus but no plus.
  if (*first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, seconds);
  // A date starts with a letter, fails here with invalid_argument and falls through to
  // parseHTTPDate. So does a number with trailing text, which then ends as zero.
  if (ec == std::errc() && end == last) {
    // Far beyond any cap; keeps the conversion to nanoseconds in range.
    constexpr int64_t kLimit = int64_t{1} << 32;
    // Negative seconds become zero. The upper limit of 2^32 s is about 4.3e18 ns, below the int64
    // maximum of about 9.2e18.
    return std::chrono::seconds(std::clamp<int64_t>(seconds, 0, kLimit));
  }
  // Digits too many for int64_t leave `seconds` unset, so the sign alone picks the nearest end of
  // the range used above.
  if (ec == std::errc::result_out_of_range && end == last) {
    return value.front() == '-' ? 0ns : std::chrono::nanoseconds(std::chrono::seconds(int64_t{1} << 32));
  }
  auto at = parseHTTPDate(value);
  // Zero also stands for "no wait given": backoffDelay then uses its own exponential delay.
  if (!at || *at <= now) return 0ns;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*at - now);
}

std::chrono::nanoseconds backoffDelay(std::chrono::nanoseconds interval, int n, const lantora::Error& err) {
  // The first failure has exponent 0, and a count below 1 is treated like the first.
  int exponent = std::min(std::max(n, 1) - 1, kMaxBackoffExponent);
  // Saturates: a long interval times 2^16 would not fit in nanoseconds.
  std::chrono::nanoseconds cap = kMaxBackoff;
  // Compares with the cap shifted down instead of multiplying first. With 30 s and n = 4, 300 s >>
  // 3 is 37.5 s, so the delay is 30 s x 8 = 240 s; with n = 5 the bound is 18.75 s and the cap of
  // 300 s applies.
  std::chrono::nanoseconds delay =
      interval.count() > cap.count() >> exponent ? cap : std::min(interval * (int64_t{1} << exponent), cap);
  // Replaces the computed delay even when it is shorter: 1 s wins over 30 s, and 48 h is cut to 1
  // h.
  if (const auto* status = As<StatusError>(err); status != nullptr && status->RetryAfter > 0ns) {
    delay = std::min<std::chrono::nanoseconds>(status->RetryAfter, kMaxRetryAfter);
  }
  return delay;
}

// Metrics and Clock get defaults here. Verifier, Handler and TokenSource get none and are
// dereferenced unchecked later, so the caller must set them. Clock is a plain pointer and must
// outlive the receiver.
Receiver::Receiver(log::Logger logger, ReceiverConfig conf) : logger_(std::move(logger)), conf_(std::move(conf)) {
  // Each poll carries its own deadline instead.
  conf_.Client = conf_.Client.WithTimeout(0ns);
  if (!conf_.Metrics) conf_.Metrics = std::make_shared<NoopMetrics>();
  if (conf_.Clock == nullptr) conf_.Clock = &lantora::Clock::Real();
}

std::chrono::system_clock::time_point Receiver::now() const {
  return conf_.Now ? conf_.Now() : std::chrono::system_clock::now();
}

Status Receiver::Run(const Context& ctx) {
  logger_.Info("SSF receiver started", log::String("endpoint", conf_.Endpoint));
  int failures = 0;
  for (;;) {
    // Taken before the poll, so the interval runs from the start of one poll to the start of the
    // next.
    auto start = conf_.Clock->Now();
    auto polled = pollOnce(ctx);
    // Checked before the result is read: a poll cut short by stopping is not counted or logged as
    // a failure, and a batch that arrives just then is left unprocessed.
    if (ctx.Done()) break;
    std::chrono::nanoseconds delay{0};
    if (!polled) {
      ++failures;
      delay = backoff(polled.error(), failures);
    } else {
      // The outcomes are dropped on purpose: an answer with nothing but malformed members leaves
      // batch.fresh at 0 and so waits for the interval instead of polling again at once.
      for (const auto& [id, what] : polled->malformed) {
        (void)reject(logger_.With({log::String("jti", id)}), id,
                     newError(Errorf("parse SET: {}", what), kCodeInvalidRequest));
      }
      BatchOutcome batch = process(ctx, polled->sets);
      // Polls again at once only if the batch held something new and all of it was settled. An
      // unsettled event also counts as fresh, hence the separate test; without it a failing
      // handler would cause a tight loop. If 10 s of a 30 s interval are used up, 20 s remain; an
      // overrun gives zero.
      if (batch.unsettled || batch.fresh == 0) {
        delay = std::max<std::chrono::nanoseconds>(conf_.Interval - (conf_.Clock->Now() - start), 0ns);
      }
      failures = 0;
    }
    if (!sleep(ctx, delay)) break;
  }
  flush();
  return {};
}

// A 200 answer that cannot be decoded is a failure too, so its verdicts are sent again. Clearing
// has to happen before the new batch is processed, since that refills both lists.
Result<PollResult> Receiver::pollOnce(const Context& ctx) {
  auto [pollCtx, cancel] = WithTimeout(ctx, kPollTimeout, *conf_.Clock);
  auto r = poll(pollCtx, conf_.Client, conf_.Endpoint, *conf_.TokenSource, setErrs_, ack_, conf_.MaxEvents, false,
                [this] { return now(); });
  cancel();
  if (!r) return r;
  setErrs_.clear();
  ack_.clear();
  conf_.Metrics->SSFPollSucceeded(now());
  return r;
}

std::chrono::nanoseconds Receiver::backoff(const lantora::Error& err, int failures) {
  conf_.Metrics->SSFPollError();
  std::chrono::nanoseconds delay = backoffDelay(conf_.Interval, failures, err);
  const auto* status = As<StatusError>(err);
  // A rejected token usually needs an operator, hence the error level, but polling goes on with
  // the same back-off.
  if (status != nullptr && (status->StatusCode == 401 || status->StatusCode == 403)) {
    logger_.Error(
        "SSF poll was rejected; check ssf.poll.token, or the client credentials and ssf.poll.scopes of "
        "oauth2.client",
        log::Err(err), log::Int("failures", failures), log::Duration("retry_in", delay));
  } else {
    logger_.Warn("SSF poll failed", log::Err(err), log::Int("failures", failures), log::Duration("retry_in", delay));
  }
  return delay;
}

// Returns false once ctx has ended, which tells Run to stop.
bool Receiver::sleep(const Context& ctx, std::chrono::nanoseconds delay) const {
  if (delay <= 0ns) return !ctx.Done();
  auto [timer, cancel] =
      WithDeadline(ctx, conf_.Clock->Now() + std::chrono::duration_cast<lantora::Clock::Duration>(delay), *conf_.Clock);
  // The timer derives from ctx, so stopping also ends the wait. It is done in both cases, which is
  // why the result is read from ctx.
  timer.Wait();
  cancel();
  return !ctx.Done();
}

Receiver::BatchOutcome Receiver::process(const Context& ctx, const std::map<std::string, std::string>& sets) {
  BatchOutcome batch;
  for (const auto& [id, set] : sets) {  // a std::map: ascending IDs
    // The events not reached get no verdict, so the final flush does not report them.
    if (ctx.Done()) {
      batch.unsettled = true;
      return batch;
    }
    SETOutcome o = processSET(ctx, id, set);
    if (!o.settled) batch.unsettled = true;
    if (!o.replay) ++batch.fresh;
  }
  return batch;
}

Receiver::SETOutcome Receiver::processSET(const Context& ctx, const std::string& id, const std::string& set) {
  log::Logger logger = logger_.With({log::String("jti", id)});
  auto event = conf_.Verifier->Verify(ctx, set);
  // Turned into an error so that it takes the refusal path below, filed under the key the
  // transmitter used and not under the token's own claim.
  if (event && event->ID != id) {
    event = std::unexpected(
        newError(Errorf("jti claim {} does not match the poll response key", platform::text::Quote(event->ID)),
                 kCodeInvalidRequest));
  }
  // Must precede the look at the error: a verification interrupted by stopping could otherwise be
  // reported as a refusal, and the event would be lost.
  if (ctx.Done()) return {};
  if (!event) {
    const lantora::Error& err = event.error();
    // Acknowledged again, because a redelivery means the transmitter still holds the event.
    if (Is(err, ErrReplay())) {
      logger.Debug("SSF event was already processed");
      settle(id, "replay");
      return {.settled = true, .replay = true};
    }
    if (Is(err, ErrKeysUnavailable())) {
      logger.Warn("unable to verify SSF event; it will be retried", log::Err(err));
      conf_.Metrics->SSFEvent("error");
      // The default outcome is unsettled: nothing is queued for this ID.
      return {};
    }
    if (Is(err, ErrUnsupportedSubject())) {
      return ignore(logger, id, "ignoring SSF event with an unsupported subject", {log::Err(err)});
    }
    return reject(logger, id, err);
  }
  if (event->Type == kSessionRevokedEventType) return handle(ctx, logger, *event);
  return ignore(logger, id, "ignoring unsupported SSF event type", {log::String("type", event->Type)});
}

Receiver::SETOutcome Receiver::ignore(const log::Logger& logger, const std::string& id, std::string_view message,
                                      const std::vector<log::Attr>& attrs) {
  // A known ID only lowers the log level and marks a replay; it is still acknowledged each time.
  bool again = !settledBefore_.Remember(id);
  logger.Log(again ? log::Level::Debug : log::Level::Info, message, attrs);
  settle(id, "ignored");
  return {.settled = true, .replay = again};
}

Receiver::SETOutcome Receiver::reject(const log::Logger& logger, const std::string& id, const lantora::Error& err) {
  // Fallback for errors that carry no SET error code of their own.
  SetErr e{std::string(kCodeInvalidRequest), err.Text()};
  if (const auto* coded = As<ssf::Error>(err)) e = {coded->Code, coded->Description};
  // A transmitter that keeps sending the same refused event gets one warning.
  bool again = !settledBefore_.Remember(id);
  logger.Log(again ? log::Level::Debug : log::Level::Warn, "rejecting SSF event",
             std::vector<log::Attr>{log::String("code", e.err), log::Err(err)});
  // Comes after the log line, which still reads e.err. The ID goes into setErrs_ and not through
  // settle, so a refused event is not acknowledged as well.
  setErrs_[id] = std::move(e);
  conf_.Metrics->SSFEvent("invalid");
  return {.settled = true, .replay = again};
}

// ids_ answers the lookup and order_ holds the same IDs by first arrival, so the two must change
// together. A repeated ID keeps its old place: with capacity 2, adding a, b, a, c evicts a.
bool SettledIDs::Remember(const std::string& id) {
  if (!ids_.insert(id).second) return false;
  order_.push_back(id);
  if (order_.size() > capacity_) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

Receiver::SETOutcome Receiver::handle(const Context& ctx, const log::Logger& base, const Event& event) {
  json::object reasons;
  for (const auto& [lang, text] : event.ReasonAdmin) reasons[lang] = text;
  log::Logger logger = base.With(
      {log::String("txn", event.TransactionID), log::String("subject_iss", event.Subject.Issuer),
       log::String("subject_sub", event.Subject.Subject), log::String("subject_sid", event.Subject.SessionID),
       log::String("subject_email", event.Subject.Email), log::String("initiating_entity", event.InitiatingEntity),
       log::JSON("reason_admin", json::serialize(reasons))});
  HandleResult r = conf_.Handler->HandleEvent(ctx, event);
  // Any failure leaves the event unsettled, even if some sessions were revoked. The handler then
  // gets the same event again and must cope with that.
  if (!r.status) {
    logger.Warn("unable to apply SSF session-revoked event; it will be retried", log::Err(r.status.error()));
    conf_.Metrics->SSFEvent("error");
    return {};
  }
  // Must follow the failure check: if a failed event were marked as processed, its redelivery
  // would pass for a replay and be acknowledged without being applied.
  conf_.Verifier->Processed(event);
  logger.Info("applied SSF session-revoked event", log::Int("revoked", r.revoked));
  // An event that matched no session is acknowledged too; just the metric label differs.
  settle(event.ID, r.revoked > 0 ? "revoked" : "no_match");
  return {.settled = true};
}

void Receiver::settle(const std::string& id, std::string_view outcome) {
  ack_.push_back(id);
  conf_.Metrics->SSFEvent(outcome);
}

// Makes one attempt without retry. It asks for zero events and an immediate answer, since nothing
// would process a new batch, and ignores whatever the answer contains.
void Receiver::flush() {
  if (ack_.empty() && setErrs_.empty()) return;
  // The service's context has ended: the last poll gets its own deadline.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kFlushTimeout, *conf_.Clock);
  auto r =
      poll(ctx, conf_.Client, conf_.Endpoint, *conf_.TokenSource, setErrs_, ack_, 0, true, [this] { return now(); });
  cancel();
  if (!r) {
    logger_.Warn("unable to acknowledge SSF events before stopping; they will be delivered again", log::Err(r.error()));
  }
}

}  // namespace lantora::ssf
