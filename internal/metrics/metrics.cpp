/*
 * Keeps the program's counters, gauges and histograms and writes them in the Prometheus text
 * format. Recording methods update either a relaxed atomic or a locked map or histogram, so they
 * may run on several threads and during a scrape. Write goes through the families in a fixed order
 * and sends the text through a BufferedWriter to an Output; ServeHTTP does the same with a
 * response body as the output. Values are read family by family, so a scrape is not one snapshot
 * of a single moment.
 */
#include "internal/metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

namespace lantora::metrics {

namespace {

constexpr std::string_view kPrefix = "lantora_";
constexpr std::string_view kToolchain = "g++ " __VERSION__;

// Collects the exposition in kBufferSize bytes and hands full buffers on; the
// first failure of the output sticks and is reported by finish.
class BufferedWriter {
 public:
  // An output whose own buffer is at least this large gets each piece directly, which saves
  // copying everything twice.
  explicit BufferedWriter(Output& out) : out_(out), direct_(out.BufferSize() >= kBufferSize) {}

  void put(std::string_view s) {
    // After a failure all further output is dropped, so callers can write on without checking and
    // look only at finish.
    if (err_) return;
    if (direct_) {
      pass(s);
      return;
    }
    while (!s.empty()) {
      // A piece that would fill the whole buffer skips the copy, but only while nothing is
      // pending, since it would otherwise overtake earlier bytes.
      if (n_ == 0 && s.size() >= buf_.size()) {
        pass(s);
        return;
      }
      // Takes what fits and loops for the rest: with 10 bytes free and 25 to write, 10 are copied,
      // the buffer is drained and the other 15 start the next one.
      size_t take = std::min(s.size(), buf_.size() - n_);
      std::memcpy(buf_.data() + n_, s.data(), take);
      n_ += take;
      s.remove_prefix(take);
      if (n_ == buf_.size()) drain();
      if (err_) return;
    }
  }
  void put(char c) { put(std::string_view(&c, 1)); }
  void putUint(uint64_t v) {
    // The longest 64-bit value has 20 digits, so the conversion cannot run out of room.
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    put(std::string_view(tmp, size_t(r.ptr - tmp)));
  }
  void putInt(int64_t v) {
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    put(std::string_view(tmp, size_t(r.ptr - tmp)));
  }
  void putFloat(double v) {
    char tmp[32];
    put(FormatFloat(v, tmp));
  }
  // A label value with backslash, line feed and double quote escaped.
  void putEscaped(std::string_view s) {
    // start marks the first byte not yet written. Runs without special characters go out in one
    // piece: a"b becomes the three writes a, \" and b.
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      std::string_view rep;
      switch (s[i]) {
        case '\\':
          rep = "\\\\";
          break;
        case '\n':
          rep = "\\n";
          break;
        case '"':
          rep = "\\\"";
          break;
        default:
          continue;
      }
      put(s.substr(start, i - start));
      put(rep);
      start = i + 1;
    }
    put(s.substr(start));
  }

  // Must be the last call, since it sends the partly filled buffer. The output is flushed only if
  // no write has failed, and the first error is the one returned.
  Status finish() {
    if (!err_ && n_ > 0) drain();
    if (!err_) {
      if (auto st = out_.Flush(); !st) err_ = st.error();
    }
    if (err_) return Fail("write metrics: {}", *err_);
    return {};
  }

 private:
  void pass(std::string_view s) {
    if (auto st = out_.Write(s); !st) err_ = st.error();
  }
  void drain() {
    pass(std::string_view(buf_.data(), n_));
    n_ = 0;
  }

  Output& out_;
  bool direct_;
  std::array<char, kBufferSize> buf_;
  size_t n_ = 0;
  std::optional<Error> err_;
};

// The help text is written without escaping, so it must not contain a line feed or a backslash.
void header(BufferedWriter& w, std::string_view name, std::string_view type, std::string_view help) {
  w.put("# HELP ");
  w.put(kPrefix);
  w.put(name);
  w.put(' ');
  w.put(help);
  w.put("\n# TYPE ");
  w.put(kPrefix);
  w.put(name);
  w.put(' ');
  w.put(type);
  w.put('\n');
}

// Starts a sample without labels; the caller adds the value and the line feed.
void plainLine(BufferedWriter& w, std::string_view name) {
  w.put(kPrefix);
  w.put(name);
  w.put(' ');
}

// The response body as an Output; it never fails.
class ResponseOutput final : public Output {
 public:
  explicit ResponseOutput(httpserver::ResponseWriter& w) : w_(w) {}
  Status Write(std::string_view data) override {
    w_.Write(data);
    return {};
  }

 private:
  httpserver::ResponseWriter& w_;
};

}  // namespace

// Turns free text into a label value of lower-case letters and underscores: " Invalid-Token "
// becomes "invalid_token". A digit or other character, an empty text or more than 64 characters
// after trimming gives "other", which limits how many series odd reasons can create. The result
// may point into buf, so it is valid only as long as buf is.
std::string_view NormalizeReason(std::string_view reason, std::array<char, 64>& buf) {
  constexpr std::string_view kOther = "other";
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!reason.empty() && space(reason.front())) reason.remove_prefix(1);
  while (!reason.empty() && space(reason.back())) reason.remove_suffix(1);
  if (reason.empty() || reason.size() > buf.size()) return kOther;
  for (size_t i = 0; i < reason.size(); ++i) {
    char c = reason[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c >= 'a' && c <= 'z') {
      buf[i] = c;
    } else if (c == ' ' || c == '-') {
      buf[i] = '_';
    } else {
      return kOther;
    }
  }
  return std::string_view(buf.data(), reason.size());
}

// Writes the shortest text that reads back as the same value, and picks the notation by exponent:
// 0.25 is first "2.5e-01", exponent -1, and so becomes "0.25", while 1000000 stays "1e+06". buf
// needs room for 32 characters and must outlive the result, which usually points into it.
std::string_view FormatFloat(double v, char* buf) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char* end = std::to_chars(buf, buf + 32, v, std::chars_format::scientific).ptr;
  std::string_view sci(buf, size_t(end - buf));
  int exp = 0;
  auto e = sci.find('e');
  // from_chars does not accept a plus sign, so it is skipped; a minus sign is left in place and
  // parsed.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) return sci;
  end = std::to_chars(buf, buf + 32, v, std::chars_format::fixed).ptr;
  return std::string_view(buf, size_t(end - buf));
}

// Whole seconds and the remainder are converted apart, because a large nanosecond count may not
// fit a double exactly. 1,500,000,000 ns gives 1 + 0.5 = 1.5.
double Seconds(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  return double(ns / 1'000'000'000) + double(ns % 1'000'000'000) / 1e9;
}

void Metrics::counterVec::add(std::string_view label, uint64_t n) {
  std::lock_guard lock(mu);
  // The lookup works on the view itself; a string is built only for a label seen for the first
  // time, so counting under a known label allocates nothing.
  auto it = values.find(label);
  if (it == values.end()) it = values.emplace(std::string(label), 0).first;
  it->second += n;
}

void Metrics::histogram::observe(double x) {
  std::lock_guard lock(mu);
  // Buckets are cumulative: a value counts in each one whose bound it does not exceed. With bounds
  // 0.1, 0.5 and 1, a value of 0.3 raises the last two. A value above all bounds shows only in sum
  // and count.
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    if (x <= kBuckets[i]) ++buckets[i];
  }
  sum += x;
  ++count;
}

// The returned reference is used after the family lock is released, so entries must not be erased
// while a caller may still hold one.
Metrics::histogram& Metrics::histogramVec::get(std::string_view label) {
  std::lock_guard lock(mu);
  auto it = values.find(label);
  if (it == values.end()) it = values.try_emplace(std::string(label)).first;
  // Map nodes never move, so the histogram outlives the family lock.
  return it->second;
}

Metrics::Metrics(std::string version, std::string commit) : version_(std::move(version)), commit_(std::move(commit)) {}

void Metrics::ClientAccepted() { clientAccepted_.fetch_add(1, std::memory_order_relaxed); }

void Metrics::ClientDenied(std::string_view reason) {
  std::array<char, 64> buf;
  clientDenied_.add(NormalizeReason(reason, buf), 1);
}

void Metrics::SilentReAuth(std::string_view result) { silentReAuth_.add(result, 1); }

void Metrics::SessionsRevoked(std::string_view source, std::string_view scope, uint64_t n) {
  // Zero revocations must not create an empty series for the label pair.
  if (n == 0) return;
  // Both labels in one key (the sort order stays source, then scope); the
  // closed label sets are short, so a stack buffer holds them.
  std::array<char, 64> buf;
  // The extra byte is the separator: lengths 40 and 23 just fit into 64, while a longer pair is
  // not recorded.
  if (source.size() + scope.size() + 1 > buf.size()) return;
  std::copy(source.begin(), source.end(), buf.begin());
  // Write splits the key at its first line feed, so source must not contain one.
  buf[source.size()] = '\n';
  std::copy(scope.begin(), scope.end(), buf.begin() + static_cast<std::ptrdiff_t>(source.size()) + 1);
  revoked_.add(std::string_view(buf.data(), source.size() + scope.size() + 1), n);
}

void Metrics::BackchannelLogout(std::string_view outcome) { backchannelLogout_.add(outcome, 1); }

void Metrics::SSFEvent(std::string_view outcome) { ssfEvents_.add(outcome, 1); }

void Metrics::SSFPollError() { ssfPollErrors_.fetch_add(1, std::memory_order_relaxed); }

void Metrics::SSFPollSucceeded(std::chrono::system_clock::time_point t) {
  // Fractions of a second are cut off, and the newest call wins even if its time is earlier than
  // the stored one.
  ssfLastPoll_.store(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(),
                     std::memory_order_relaxed);
}

void Metrics::ObserveCodeExchange(std::chrono::nanoseconds d) { codeExchange_.observe(Seconds(d)); }

void Metrics::ObserveCommand(std::string_view command, std::chrono::nanoseconds d) {
  // get has released the family lock before observe takes the histogram's own, so recording holds
  // one lock at a time.
  commandDuration_.get(command).observe(Seconds(d));
}

void Metrics::ClientQueued() { clientQueue_.fetch_add(1, std::memory_order_relaxed); }

// Each call must pair with an earlier ClientQueued, or the gauge drifts; it is written as a signed
// number.
void Metrics::ClientDequeued() { clientQueue_.fetch_sub(1, std::memory_order_relaxed); }

void Metrics::StorageError(std::string_view op) { storageErrors_.add(op, 1); }

void Metrics::StorageReachable(bool reachable) {
  storageReachable_.store(reachable ? 1 : 0, std::memory_order_relaxed);
}

namespace {

struct CounterFamily {
  std::string_view name, help, label;
};

// Appends s with backslash, line feed and double quote escaped.
void appendEscaped(std::string& out, std::string_view s) {
  // Same escaping as putEscaped, but into a string, because HistogramHeads reuses the escaped
  // label for all lines of a histogram.
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        out += c;
    }
  }
}

// The bucket bounds as written, formatted once.
const std::array<std::string, kBuckets.size()>& boundTexts() {
  // The static is initialised once, even when scrapes run at the same time. The scratch buffer can
  // be reused because each text is copied into its own string.
  static const auto texts = [] {
    std::array<std::string, kBuckets.size()> out;
    char buf[32];
    for (size_t i = 0; i < kBuckets.size(); ++i) out[i] = std::string(FormatFloat(kBuckets[i], buf));
    return out;
  }();
  return texts;
}

template <typename Vec>
void writeCounterVec(BufferedWriter& w, const CounterFamily& f, const Vec& vec) {
  header(w, f.name, "counter", f.help);
  const std::string head = std::string(kPrefix) + std::string(f.name) + "{" + std::string(f.label) + "=\"";
  // The lock is held while the lines are written, so an output that blocks also holds up add for
  // this family.
  std::lock_guard lock(vec.mu);
  for (const auto& [value, count] : vec.values) {
    w.put(head);
    w.putEscaped(value);
    w.put("\"} ");
    w.putUint(count);
    w.put('\n');
  }
}

// The line starts of one histogram, rebuilt per label value into buffers
// that one scrape reuses.
struct HistogramHeads {
  std::string bucket;  // prefix, name, "_bucket{", label prefix, "le=\""
  std::string sum;     // prefix, name, "_sum", label block, " "
  std::string count;   // prefix, name, "_count", label block, " "

  // For name x and label command="kill" the starts are lantora_x_bucket{command="kill",le=" and
  // lantora_x_sum{command="kill"}. An empty labelName leaves the block out, giving
  // lantora_x_bucket{le=" and a bare lantora_x_sum.
  void build(std::string_view name, std::string_view labelName, std::string_view labelValue) {
    std::string block;
    if (!labelName.empty()) {
      block += labelName;
      block += "=\"";
      appendEscaped(block, labelValue);
      block += '"';
    }
    auto start = [&](std::string& out, std::string_view suffix) {
      out.clear();
      out += kPrefix;
      out += name;
      out += suffix;
    };
    start(bucket, "_bucket{");
    if (!block.empty()) bucket += block + ",";
    bucket += "le=\"";
    start(sum, "_sum");
    if (!block.empty()) sum += "{" + block + "}";
    sum += ' ';
    start(count, "_count");
    if (!block.empty()) count += "{" + block + "}";
    count += ' ';
  }
};

template <typename Hist>
void writeHistogram(BufferedWriter& w, const HistogramHeads& heads, const Hist& h) {
  const auto& bounds = boundTexts();
  // One lock over all lines keeps the buckets, sum and count of a histogram consistent with each
  // other.
  std::lock_guard lock(h.mu);
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    w.put(heads.bucket);
    w.put(bounds[i]);
    w.put("\"} ");
    w.putUint(h.buckets[i]);
    w.put('\n');
  }
  // The +Inf bucket holds every observation, so it is the count itself and needs no field of its
  // own.
  w.put(heads.bucket);
  w.put("+Inf\"} ");
  w.putUint(h.count);
  w.put('\n');
  w.put(heads.sum);
  w.putFloat(h.sum);
  w.put('\n');
  w.put(heads.count);
  w.putUint(h.count);
  w.put('\n');
}

}  // namespace

// Write errors are not checked between families: the writer remembers the first one and finish
// returns it. The parts that need a lock take it only for their own lines.
Status Metrics::Write(Output& out) const {
  BufferedWriter w(out);

  header(w, "build_info", "gauge", "Build information about lantora.");
  w.put(kPrefix);
  w.put("build_info{version=\"");
  w.putEscaped(version_);
  w.put("\",commit=\"");
  w.putEscaped(commit_);
  w.put("\",toolchain=\"");
  w.putEscaped(kToolchain);
  w.put("\"} 1\n");

  header(w, "openvpn_client_accepted_total", "counter",
         "Total number of clients accepted on the OpenVPN management interface.");
  plainLine(w, "openvpn_client_accepted_total");
  w.putUint(clientAccepted_.load(std::memory_order_relaxed));
  w.put('\n');

  writeCounterVec(w,
                  {"openvpn_client_denied_total",
                   "Total number of clients denied on the OpenVPN management interface, by reason.", "reason"},
                  clientDenied_);
  writeCounterVec(
      w,
      {"oauth2_silent_reauth_total",
       "Total number of silent re-authentication attempts using a stored refresh token, by result.", "result"},
      silentReAuth_);
  {
    header(w, "ssf_sessions_revoked_total", "counter",
           "Total number of OpenVPN sessions revoked by a Shared Signals security event or an OpenID Connect "
           "back-channel logout, by source and scope.");
    std::lock_guard lock(revoked_.mu);
    for (const auto& [key, count] : revoked_.values) {
      // Undoes the joining in SessionsRevoked: what stands before the line feed is the source,
      // what follows is the scope.
      const size_t nl = key.find('\n');
      w.put(kPrefix);
      w.put("ssf_sessions_revoked_total{source=\"");
      w.putEscaped(std::string_view(key).substr(0, nl));
      w.put("\",scope=\"");
      w.putEscaped(std::string_view(key).substr(nl + 1));
      w.put("\"} ");
      w.putUint(count);
      w.put('\n');
    }
  }
  writeCounterVec(
      w, {"ssf_events_total", "Total number of Shared Signals security events received, by outcome.", "outcome"},
      ssfEvents_);

  header(w, "ssf_poll_errors_total", "counter", "Total number of failed Shared Signals poll requests.");
  plainLine(w, "ssf_poll_errors_total");
  w.putUint(ssfPollErrors_.load(std::memory_order_relaxed));
  w.put('\n');

  header(w, "ssf_last_successful_poll_timestamp_seconds", "gauge",
         "Unix time of the last successful Shared Signals poll request, or 0 if none succeeded yet.");
  plainLine(w, "ssf_last_successful_poll_timestamp_seconds");
  w.putInt(ssfLastPoll_.load(std::memory_order_relaxed));
  w.put('\n');

  header(w, "oauth2_code_exchange_duration_seconds", "histogram",
         "Duration of successful OAuth2 authorization code exchanges, including token validation and userinfo "
         "requests.");
  // One set of heads serves both histogram families, as build overwrites the previous texts and
  // keeps their memory.
  HistogramHeads heads;
  heads.build("oauth2_code_exchange_duration_seconds", "", "");
  writeHistogram(w, heads, codeExchange_);

  header(w, "openvpn_command_duration_seconds", "histogram",
         "Round-trip duration of answered commands sent to the OpenVPN management interface.");
  {
    // Family first, then each histogram in turn: the order observe keeps too.
    std::lock_guard lock(commandDuration_.mu);
    for (const auto& [command, h] : commandDuration_.values) {
      heads.build("openvpn_command_duration_seconds", "command", command);
      writeHistogram(w, heads, h);
    }
  }

  header(w, "openvpn_client_queue_length", "gauge", "Number of OpenVPN client events waiting for a worker.");
  plainLine(w, "openvpn_client_queue_length");
  w.putInt(clientQueue_.load(std::memory_order_relaxed));
  w.put('\n');

  writeCounterVec(w,
                  {"backchannel_logout_requests_total",
                   "Total number of OpenID Connect back-channel logout requests received, by outcome.", "outcome"},
                  backchannelLogout_);

  writeCounterVec(w, {"storage_errors_total", "Total number of failed token storage operations, by operation.", "op"},
                  storageErrors_);
  header(w, "storage_reachable", "gauge",
         "1 if the token storage answered its last request (always for memory), 0 if it did not.");
  plainLine(w, "storage_reachable");
  w.putInt(storageReachable_.load(std::memory_order_relaxed));
  w.put('\n');

  return w.finish();
}

void Metrics::ServeHTTP(httpserver::ResponseWriter& w, const httpserver::Request& /*r*/) {
  w.header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  // The status is given before the metrics are written, so a failure in Write cannot change it.
  w.WriteHeader(200);
  ResponseOutput out(w);
  // The client has gone or the body could not be kept: nothing to tell it.
  (void)Write(out);
}

}  // namespace lantora::metrics
