/*
 * Exercises the metrics registry by recording through its public methods and comparing the text it
 * then writes. Most checks go through Exposition, which runs Metrics::Write into an in-memory
 * StringOutput, while Histogram builds the expected lines of one histogram series. Each registry
 * is local to a test, so counts never carry over from one test to the next. The remaining tests
 * check number formatting, output buffering and failure, the HTTP handler, allocations, concurrent
 * recording and acceptance by promtool. The allocation test also relies on a process-wide counter
 * defined elsewhere in the test binary.
 */
#include "internal/metrics/metrics.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/deny/reason.h"
#include "test/support/matchers/matchers.h"

// Defined beside the binary's counting operator new (alloc_count_test.cpp).
long AllocationCount();

namespace lantora::metrics {
namespace {

using namespace std::chrono_literals;
using lantora::testing::HasErrorText;
using lantora::testing::IsOk;
using ::testing::HasSubstr;

// Collects an exposition in memory and keeps the size of each write, so a test can check how the
// text was cut up as well as what it says. The public fields are knobs set before Metrics::Write
// and results read after it.
class StringOutput : public Output {
 public:
  Status Write(std::string_view data) override {
    // The size and the text are recorded before the failure check, so a refused write still shows
    // up in writes and text.
    writes.push_back(data.size());
    text.append(data);
    if (failAfter && text.size() > *failAfter) return Fail("disk full");
    return {};
  }
  Status Flush() override {
    ++flushes;
    return {};
  }
  size_t BufferSize() const override { return bufferSize; }

  std::string text;
  std::vector<size_t> writes;
  int flushes = 0;
  // The default of 0 claims no buffer of its own, which makes Metrics::Write put its own buffer in
  // front; kBufferSize or more selects direct writing.
  size_t bufferSize = 0;
  // Total bytes that may arrive before Write fails. The write that takes the total past this
  // number is the first to fail; when unset, no write fails.
  std::optional<size_t> failAfter;
};

// The check inside is non-fatal, so after a failed write the caller still gets whatever text
// arrived and its own comparison fails too.
std::string Exposition(const Metrics& m) {
  StringOutput out;
  EXPECT_THAT(m.Write(out), IsOk());
  return out.text;
}

// Builds the expected text of one histogram series: eleven bounds, "+Inf", sum and count. The
// label is a complete name="value" pair, already escaped by the caller, or empty for a histogram
// without labels. buckets must hold eleven cumulative counts, because it is indexed without a
// check.
std::string Histogram(std::string_view name, std::string_view label, const std::vector<int>& buckets, int count,
                      std::string_view sum) {
  // Spelled out as text instead of being formatted from kBuckets, so that a mistake in FormatFloat
  // can't cancel itself out. The order and number must follow kBuckets.
  static const char* const kBounds[] = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10"};
  std::string out;
  // Bucket lines always have braces because of "le", so the label only needs a trailing comma
  // there. Sum and count lines have no other label, so without one they must have no braces at
  // all; that is what block is for.
  std::string prefix = label.empty() ? "" : std::string(label) + ",";
  std::string block = label.empty() ? "" : "{" + std::string(label) + "}";
  for (size_t i = 0; i < 11; ++i) {
    out += "lantora_" + std::string(name) + "_bucket{" + prefix + "le=\"" + kBounds[i] + "\"} " +
           std::to_string(buckets[i]) + "\n";
  }
  // The "+Inf" bucket holds every observation, so it takes count and not an entry of buckets.
  out += "lantora_" + std::string(name) + "_bucket{" + prefix + "le=\"+Inf\"} " + std::to_string(count) + "\n";
  out += "lantora_" + std::string(name) + "_sum" + block + " " + std::string(sum) + "\n";
  out += "lantora_" + std::string(name) + "_count" + block + " " + std::to_string(count) + "\n";
  return out;
}

// Pins the complete text, so a change to the order of families, a help text or a type fails here.
// Labelled families without values still write their HELP and TYPE lines, and storage_reachable
// starts at 1 where the other values start at 0.
TEST(Metrics, FreshRegistryWritesEveryFamilyInOrderWithZeroValues) {
  // The commit contains a quote, a backslash and a newline, the three characters that the text
  // format requires to be escaped in label values.
  Metrics m("1.2.3", "ab\"c\\d\ne");
  const std::string want =
      "# HELP lantora_build_info Build information about lantora.\n"
      "# TYPE lantora_build_info gauge\n"
      "lantora_build_info{version=\"1.2.3\",commit=\"ab\\\"c\\\\d\\ne\",toolchain=\"g++ " __VERSION__
      "\"} 1\n"
      "# HELP lantora_openvpn_client_accepted_total Total number of clients accepted on the OpenVPN management "
      "interface.\n"
      "# TYPE lantora_openvpn_client_accepted_total counter\n"
      "lantora_openvpn_client_accepted_total 0\n"
      "# HELP lantora_openvpn_client_denied_total Total number of clients denied on the OpenVPN management "
      "interface, by reason.\n"
      "# TYPE lantora_openvpn_client_denied_total counter\n"
      "# HELP lantora_oauth2_silent_reauth_total Total number of silent re-authentication attempts using a stored "
      "refresh token, by result.\n"
      "# TYPE lantora_oauth2_silent_reauth_total counter\n"
      "# HELP lantora_ssf_sessions_revoked_total Total number of OpenVPN sessions revoked by a Shared Signals "
      "security event or an OpenID Connect back-channel logout, by source and scope.\n"
      "# TYPE lantora_ssf_sessions_revoked_total counter\n"
      "# HELP lantora_ssf_events_total Total number of Shared Signals security events received, by outcome.\n"
      "# TYPE lantora_ssf_events_total counter\n"
      "# HELP lantora_ssf_poll_errors_total Total number of failed Shared Signals poll requests.\n"
      "# TYPE lantora_ssf_poll_errors_total counter\n"
      "lantora_ssf_poll_errors_total 0\n"
      "# HELP lantora_ssf_last_successful_poll_timestamp_seconds Unix time of the last successful Shared Signals "
      "poll request, or 0 if none succeeded yet.\n"
      "# TYPE lantora_ssf_last_successful_poll_timestamp_seconds gauge\n"
      "lantora_ssf_last_successful_poll_timestamp_seconds 0\n"
      "# HELP lantora_oauth2_code_exchange_duration_seconds Duration of successful OAuth2 authorization code "
      "exchanges, including token validation and userinfo requests.\n"
      "# TYPE lantora_oauth2_code_exchange_duration_seconds histogram\n" +
      Histogram("oauth2_code_exchange_duration_seconds", "", std::vector<int>(11, 0), 0, "0") +
      "# HELP lantora_openvpn_command_duration_seconds Round-trip duration of answered commands sent to the "
      "OpenVPN management interface.\n"
      "# TYPE lantora_openvpn_command_duration_seconds histogram\n"
      "# HELP lantora_openvpn_client_queue_length Number of OpenVPN client events waiting for a worker.\n"
      "# TYPE lantora_openvpn_client_queue_length gauge\n"
      "lantora_openvpn_client_queue_length 0\n"
      "# HELP lantora_backchannel_logout_requests_total Total number of OpenID Connect back-channel logout "
      "requests received, by outcome.\n"
      "# TYPE lantora_backchannel_logout_requests_total counter\n"
      "# HELP lantora_storage_errors_total Total number of failed token storage operations, by operation.\n"
      "# TYPE lantora_storage_errors_total counter\n"
      "# HELP lantora_storage_reachable 1 if the token storage answered its last request (always for memory), 0 if "
      "it did not.\n"
      "# TYPE lantora_storage_reachable gauge\n"
      "lantora_storage_reachable 1\n";
  EXPECT_EQ(Exposition(m), want);
}

TEST(Metrics, RecordedValuesAppearUnderTheirFamilies) {
  Metrics m("v", "c");
  m.ClientAccepted();
  m.ClientAccepted();
  m.ClientQueued();
  m.ClientQueued();
  m.ClientQueued();
  m.ClientDequeued();
  m.SSFPollError();
  // The timestamp is written in whole seconds: 1,700,000,000,900 ms must appear as 1700000000,
  // with the 900 ms dropped.
  m.SSFPollSucceeded(std::chrono::system_clock::time_point(1'700'000'000'900ms));
  m.SilentReAuth("success");
  m.SilentReAuth("fallback");
  m.SilentReAuth("success");
  m.SessionsRevoked("ssf", "user", 3);
  m.SessionsRevoked("backchannel_logout", "session", 1);
  m.SessionsRevoked("ssf", "session", 0);  // no label value appears
  m.BackchannelLogout("invalid");
  m.SSFEvent("revoked");
  m.SSFEvent("no_match");
  // Exactly on a bound counts in that bucket; above the last only in +Inf.
  m.ObserveCodeExchange(250ms);
  // With the 250 ms before it, the sum is 0.25 + 12 = 12.25 and the count 2, while the buckets
  // from 0.25 to 10 stay at 1.
  m.ObserveCodeExchange(12s);
  m.ObserveCommand("version", 3ms);
  m.ObserveCommand("client-auth", 1500ms);
  // A duration of zero falls in the lowest bucket and so in all of them, and the sum is written as
  // "0". The name also needs all three escapes.
  m.ObserveCommand("a\"b\\c\nd", 0ns);
  m.StorageError("get");
  m.StorageError("set");
  m.StorageError("get");
  m.StorageReachable(false);

  std::string text = Exposition(m);
  // Ending the expected text at the next "# HELP" proves that the family has these series and no
  // others.
  EXPECT_THAT(text, HasSubstr("# TYPE lantora_storage_errors_total counter\n"
                              "lantora_storage_errors_total{op=\"get\"} 2\n"
                              "lantora_storage_errors_total{op=\"set\"} 1\n"
                              "# HELP"));
  EXPECT_THAT(text, HasSubstr("\nlantora_storage_reachable 0\n"));
  EXPECT_THAT(text, HasSubstr("\nlantora_openvpn_client_accepted_total 2\n"));
  EXPECT_THAT(text, HasSubstr("\nlantora_openvpn_client_queue_length 2\n"));
  EXPECT_THAT(text, HasSubstr("\nlantora_ssf_poll_errors_total 1\n"));
  EXPECT_THAT(text, HasSubstr("\nlantora_ssf_last_successful_poll_timestamp_seconds 1700000000\n"));
  // Label values in ascending byte order.
  EXPECT_THAT(text, HasSubstr("# TYPE lantora_oauth2_silent_reauth_total counter\n"
                              "lantora_oauth2_silent_reauth_total{result=\"fallback\"} 1\n"
                              "lantora_oauth2_silent_reauth_total{result=\"success\"} 2\n"
                              "# HELP"));
  // Each recorded pair must come out as two separate labels. The ("ssf", "session") call with 0
  // would add a line between these two if it created an entry.
  EXPECT_THAT(text, HasSubstr("# TYPE lantora_ssf_sessions_revoked_total counter\n"
                              "lantora_ssf_sessions_revoked_total{source=\"backchannel_logout\",scope=\"session\"} 1\n"
                              "lantora_ssf_sessions_revoked_total{source=\"ssf\",scope=\"user\"} 3\n"
                              "# HELP"));
  EXPECT_THAT(text, HasSubstr("# TYPE lantora_ssf_events_total counter\n"
                              "lantora_ssf_events_total{outcome=\"no_match\"} 1\n"
                              "lantora_ssf_events_total{outcome=\"revoked\"} 1\n"
                              "# HELP"));
  EXPECT_THAT(text, HasSubstr("\nlantora_backchannel_logout_requests_total{outcome=\"invalid\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE lantora_oauth2_code_exchange_duration_seconds histogram\n" +
                              Histogram("oauth2_code_exchange_duration_seconds", "", {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1},
                                        2, "12.25") +
                              "# HELP"));
  // Series are sorted by the raw name, so a"b\c comes before client-auth and version. The 1.5 s
  // observation is above 1 and first counts at 2.5, the ninth bound, hence eight zeros and three
  // ones.
  EXPECT_THAT(text, HasSubstr("# TYPE lantora_openvpn_command_duration_seconds histogram\n" +
                              Histogram("openvpn_command_duration_seconds", "command=\"a\\\"b\\\\c\\nd\"",
                                        std::vector<int>(11, 1), 1, "0") +
                              Histogram("openvpn_command_duration_seconds", "command=\"client-auth\"",
                                        {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1}, 1, "1.5") +
                              Histogram("openvpn_command_duration_seconds", "command=\"version\"",
                                        {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1, "0.003") +
                              "# HELP"));
}

// Covers both sides of the normalising rule: case, hyphens and surrounding blanks are folded,
// whereas digits, underscores, punctuation, non-ASCII bytes and empty or blank texts become
// "other". A label of 64 characters just fits the buffer, and 65 is too long.
TEST(Metrics, DenialReasonsCountUnderNormalisedLabels) {
  struct Case {
    std::string reason;
    std::string label;
  };
  std::vector<Case> cases = {
      {"Client Rejected", "client_rejected"},
      {"client-rejected", "client_rejected"},
      {"  client rejected\t", "client_rejected"},
      {"reason 2", "other"},
      {"client_rejected", "other"},
      {"client rejected!", "other"},
      {"clïent", "other"},
      {"", "other"},
      {"   ", "other"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), "other"},
  };
  // Ties the real denial texts to their labels, so rewording one in a way that renames its series
  // or turns it into "other" fails here. The longest label has 62 characters, only two below the
  // limit.
  const std::pair<deny::Reason, std::string> known[] = {
      {deny::Reason::InternalError, "internal_error"},
      {deny::Reason::ClientRejected, "client_rejected"},
      {deny::Reason::SSONotSupported, "openvpn_client_does_not_support_sso_authentication_via_webauth"},
      {deny::Reason::ReauthDisabled, "client_re_authentication_not_enabled"},
      {deny::Reason::SessionStateInvalid, "client_session_state_invalid_or_expired"},
      {deny::Reason::InvalidClientConfig, "invalid_client_config"},
      {deny::Reason::InvalidProfile, "invalid_profile_selection"},
      {deny::Reason::UserDataUnavailable, "unable_to_fetch_user_data"},
      {deny::Reason::ProfileSelectorFailed, "unable_to_create_profile_selector"},
      {deny::Reason::ClientConfigNotFound, "client_configuration_not_found"},
      {deny::Reason::AcceptFailed, "authentication_acceptance_failed"},
  };
  for (const auto& [reason, label] : known) cases.push_back({std::string(deny::String(reason)), label});

  for (const auto& c : cases) {
    // A new registry for each case keeps the expected count at 1; with a shared one, the many
    // cases that end in "other" would add up.
    Metrics m("v", "c");
    m.ClientDenied(c.reason);
    EXPECT_THAT(Exposition(m), HasSubstr("\nlantora_openvpn_client_denied_total{reason=\"" + c.label + "\"} 1\n"))
        << "reason \"" << c.reason << "\"";
  }
}

// The pairs sit on both sides of the switch to exponents: 0.0001 and 999999 stay plain, 5e-05 and
// 1e+06 don't. 0.1 + 0.2 needs all 17 digits to read back to the same double.
TEST(Metrics, NumbersInShortestFormWithExponentsOutsideTheUsualRange) {
  const std::pair<double, std::string_view> cases[] = {
      {0, "0"},           {0.005, "0.005"},
      {1, "1"},           {2.5, "2.5"},
      {10, "10"},         {0.0001, "0.0001"},
      {5e-05, "5e-05"},   {999999, "999999"},
      {1e6, "1e+06"},     {1234567.5, "1.2345675e+06"},
      {1e21, "1e+21"},    {0.1 + 0.2, "0.30000000000000004"},
      {1e-300, "1e-300"}, {-0.5, "-0.5"},
  };
  for (const auto& [v, want] : cases) {
    char buf[32];
    EXPECT_EQ(FormatFloat(v, buf), want) << v;
  }
  // One second plus 500,000,001 ns / 1e9 gives 1.500000001. The negative case checks that the
  // fraction keeps the sign of the whole: -2 and -0.25 give -2.25.
  EXPECT_EQ(Seconds(1'500'000'001ns), 1.500000001);
  EXPECT_EQ(Seconds(-2'250'000'000ns), -2.25);
}

// The exposition leaves in buffer-sized pieces, is flushed once, and an output
// that is a big enough buffer of its own is written to directly.
TEST(Metrics, WritesThroughOneBufferAndReportsAFailingOutput) {
  Metrics m("v", "c");
  // Each command adds 14 lines (eleven bounds, "+Inf", sum and count), so 200 of them give 2800
  // lines, enough to fill the buffer many times.
  for (int i = 0; i < 200; ++i) m.ObserveCommand("command-" + std::to_string(i), 1ms);

  StringOutput buffered;
  ASSERT_THAT(m.Write(buffered), IsOk());
  ASSERT_GT(buffered.text.size(), 10 * kBufferSize);
  EXPECT_EQ(buffered.flushes, 1);
  // The last write is left out because it carries the remainder and may be shorter. Writing the
  // bound as i + 1 also avoids unsigned wraparound if nothing was written.
  for (size_t i = 0; i + 1 < buffered.writes.size(); ++i) EXPECT_EQ(buffered.writes[i], kBufferSize) << i;

  StringOutput direct;
  // Exactly kBufferSize is the smallest size that qualifies for direct writing. The text must be
  // the same as before, but it arrives in many small pieces.
  direct.bufferSize = kBufferSize;
  ASSERT_THAT(m.Write(direct), IsOk());
  EXPECT_EQ(direct.text, buffered.text);
  EXPECT_GT(direct.writes.size(), 1000u);
  EXPECT_EQ(direct.flushes, 1);

  StringOutput failing;
  // The first full buffer brings the total to 4096 and passes; the second brings it to 8192, past
  // 5000, and fails. That is why exactly two writes are expected below.
  failing.failAfter = 5000;
  EXPECT_THAT(m.Write(failing), HasErrorText("write metrics: disk full"));
  EXPECT_EQ(failing.writes.size(), 2u) << "the first failure stops the writing";
}

TEST(Metrics, ServesTheExpositionAsPrometheusText) {
  Metrics m("v", "c");
  m.ClientAccepted();
  httpserver::BufferedResponse w;
  httpserver::Request r;
  r.method = "GET";
  r.path = "/metrics";
  m.ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Headers().Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Nothing is recorded between the two calls, so the served body must match a direct exposition
  // byte for byte.
  EXPECT_EQ(w.Body(), Exposition(m));
}

// Recording sits on hot paths, so after a label's first use it must find the entry without
// building a std::string key. The maps allow this through std::less<>, which compares a stored key
// directly with a string_view.
TEST(Metrics, RecordingAnExistingLabelAllocatesNothing) {
  Metrics m("v", "c");
  auto recordAll = [&m] {
    m.ClientAccepted();
    m.ClientDenied("Client Rejected");
    // The digit makes this reason count as "other", so that path is also measured.
    m.ClientDenied("no such reason 1");
    m.SilentReAuth("success");
    m.SessionsRevoked("ssf", "user", 2);
    m.BackchannelLogout("revoked");
    m.SSFEvent("revoked");
    m.SSFPollError();
    m.SSFPollSucceeded(std::chrono::system_clock::now());
    m.ObserveCodeExchange(20ms);
    m.ObserveCommand("client-auth", 2ms);
    m.ClientQueued();
    m.ClientDequeued();
  };
  long before = AllocationCount();
  recordAll();  // first use of every label
  long first = AllocationCount() - before;
  // The first round creates seven label values in the maps, each needing at least a node. Without
  // this check, a counter that never moved would let the zero below pass for nothing.
  EXPECT_GE(first, 6) << "the counter sees the new label values";
  before = AllocationCount();
  for (int i = 0; i < 100; ++i) recordAll();
  EXPECT_EQ(AllocationCount() - before, 0);
}

// Recorders on many threads while scrapes run: no value is lost.
TEST(Metrics, ConcurrentRecordingAndScrapesKeepEveryCount) {
  Metrics m("v", "c");
  // Keep kRounds even: the threads alternate between two denial reasons, and the check below
  // expects each to get exactly half of the total.
  constexpr int kThreads = 4, kRounds = 2000;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) {
      std::string text = Exposition(m);
      EXPECT_THAT(text, HasSubstr("lantora_openvpn_client_queue_length"));
    }
  });
  std::vector<std::thread> recorders;
  for (int t = 0; t < kThreads; ++t) {
    recorders.emplace_back([&m, t] {
      for (int i = 0; i < kRounds; ++i) {
        m.ClientAccepted();
        m.ClientQueued();
        m.ClientDenied(i % 2 ? "client rejected" : "internal error");
        // The thread index shifts the sequence, so threads create and update the same seven labels
        // in different orders, which puts both insertion and counting under contention.
        m.ObserveCommand("cmd" + std::to_string((t + i) % 7), 1ms);
        m.ObserveCodeExchange(30ms);
        m.ClientDequeued();
      }
    });
  }
  for (auto& t : recorders) t.join();
  // Set only after the recorders have been joined, so scrapes can overlap all of the recording.
  // The scraper is joined in turn before the final text is read.
  done = true;
  scraper.join();

  std::string text = Exposition(m);
  const int total = kThreads * kRounds;
  EXPECT_THAT(text, HasSubstr("lantora_openvpn_client_accepted_total " + std::to_string(total) + "\n"));
  // Each thread pairs every ClientQueued with a ClientDequeued, so the gauge must return to
  // exactly 0 whatever the interleaving.
  EXPECT_THAT(text, HasSubstr("lantora_openvpn_client_queue_length 0\n"));
  EXPECT_THAT(text, HasSubstr("{reason=\"client_rejected\"} " + std::to_string(total / 2) + "\n"));
  EXPECT_THAT(text, HasSubstr("lantora_oauth2_code_exchange_duration_seconds_count " + std::to_string(total) + "\n"));
  // All observations are 30 ms, above 0.025 and below 0.05, so this bucket already holds the full
  // total.
  EXPECT_THAT(text,
              HasSubstr("lantora_oauth2_code_exchange_duration_seconds_bucket{le=\"0.05\"} " + std::to_string(total)));
  // 2000 rounds don't divide evenly by seven, so the labels get different counts and only their
  // sum is compared with the total.
  int commands = 0;
  for (int c = 0; c < 7; ++c) {
    std::string key = "lantora_openvpn_command_duration_seconds_count{command=\"cmd" + std::to_string(c) + "\"} ";
    auto at = text.find(key);
    // Must stop the test on a miss: adding the key length to npos would wrap around and read an
    // unrelated part of the text. std::stoi then stops at the newline after the number.
    ASSERT_NE(at, std::string::npos) << key;
    commands += std::stoi(text.substr(at + key.size()));
  }
  EXPECT_EQ(commands, total);
}

// Prometheus's own checker accepts the exposition with every family filled,
// label values that need escaping included.
TEST(Metrics, PromtoolAcceptsTheExposition) {
  const char* promtool = "/usr/bin/promtool";
  if (!std::filesystem::exists(promtool)) {
    GTEST_SKIP() << "promtool is missing (Debian package prometheus; scripts/setup.sh installs it)";
  }
  Metrics m("1.0.0", "deadbeef");
  m.ClientAccepted();
  m.ClientDenied("client rejected");
  m.ClientDenied("weird reason 7");
  m.SilentReAuth("fallback");
  m.SessionsRevoked("backchannel_logout", "session", 2);
  m.BackchannelLogout("no_match");
  m.SSFEvent("invalid");
  m.SSFPollError();
  m.SSFPollSucceeded(std::chrono::system_clock::now());
  m.ObserveCodeExchange(70ms);
  m.ObserveCommand("status", 4ms);
  m.ObserveCommand("we\"ird\\na\nme", 30s);
  m.ClientQueued();

  auto dir = std::filesystem::temp_directory_path();
  // The process ID keeps test processes running at the same time from overwriting each other's
  // files.
  auto file = dir / ("lantora-metrics-" + std::to_string(::getpid()) + ".txt");
  auto log = dir / ("lantora-promtool-" + std::to_string(::getpid()) + ".log");
  {
    // The inner scope closes the stream, which flushes it, before promtool opens the file.
    std::ofstream out(file, std::ios::binary);
    out << Exposition(m);
  }
  // The order of the redirections matters: standard output goes to the log first, so 2>&1 sends
  // the error output there as well.
  std::string cmd = std::string(promtool) + " check metrics < " + file.string() + " > " + log.string() + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream in(log);
  std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Both files are removed before the checks; the report is already in memory, so a failure leaves
  // nothing behind.
  std::filesystem::remove(file);
  std::filesystem::remove(log);
  EXPECT_EQ(rc, 0) << report;
  // The report must be empty as well as the exit status zero, so a finding that is only printed
  // also fails the test.
  EXPECT_EQ(report, "") << "lint findings";
}

}  // namespace
}  // namespace lantora::metrics
