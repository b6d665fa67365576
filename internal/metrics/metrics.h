// The daemon's operational counters, gauges and histograms, and their text
// exposition in the Prometheus text format 0.0.4.
//
// The registry exists only when metrics are enabled. Components that may run
// without one hold a null pointer behind their own small recording interface,
// so recording never needs a registry-wide lock or a check here.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/httpserver/handler.h"
#include "internal/platform/errors/error.h"

namespace lantora::metrics {

// Where an exposition goes. An output that is itself a buffer of at least
// kBufferSize bytes says so through BufferSize and is written to directly.
class Output {
 public:
  virtual ~Output() = default;
  virtual Status Write(std::string_view data) = 0;
  // Called once after the last Write.
  virtual Status Flush() { return {}; }
  virtual size_t BufferSize() const { return 0; }
};

// The size of the buffer an exposition is written through.
inline constexpr size_t kBufferSize = 4096;

// The bucket bounds (seconds) of every histogram; "+Inf" is implied.
inline constexpr std::array<double, 11> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// The label under which ClientDenied counts a reason text: lower snake case
// of a short text made of letters, spaces and "-", else "other". The result
// views either buf or a static text.
std::string_view NormalizeReason(std::string_view reason, std::array<char, 64>& buf);

// The shortest text that reads back to v, in exponent form (1e+06, 5e-05)
// below 1e-4 and from 1e6 on, else plain (0.005, 2.5, 10). buf must hold 32.
std::string_view FormatFloat(double v, char* buf);

// d in seconds: whole seconds plus the remaining nanoseconds / 1e9.
double Seconds(std::chrono::nanoseconds d);

// Thread safety: every operation may be called from any thread at any time,
// also while a scrape runs. Plain values are atomics; each labelled family and
// each histogram has its own lock, so one scrape may see families at slightly
// different moments.
class Metrics final : public httpserver::Handler {
 public:
  Metrics(std::string version, std::string commit);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void ClientAccepted();
  // reason: the text of a denial reason; counted under NormalizeReason.
  void ClientDenied(std::string_view reason);
  // result: "success", "fallback" or "error".
  void SilentReAuth(std::string_view result);
  // source: "ssf" or "backchannel_logout"; scope: "session" or "user";
  // nothing happens when n is 0.
  void SessionsRevoked(std::string_view source, std::string_view scope, uint64_t n);
  // outcome: "revoked", "no_match", "ignored", "replay", "invalid", "error".
  void SSFEvent(std::string_view outcome);
  void SSFPollError();
  // outcome of one back-channel logout request: "revoked", "no_match",
  // "invalid", "replay", "method_not_allowed", "unsupported_media_type" or
  // "error".
  void BackchannelLogout(std::string_view outcome);
  void SSFPollSucceeded(std::chrono::system_clock::time_point t);
  void ObserveCodeExchange(std::chrono::nanoseconds d);
  // command: the name of an answered management command.
  void ObserveCommand(std::string_view command, std::chrono::nanoseconds d);
  void ClientQueued();
  void ClientDequeued();
  // op: the failed token storage operation ("get", "set", "consume",
  // "delete", "lease", "save", "load").
  void StorageError(std::string_view op);
  void StorageReachable(bool reachable);

  // Writes the whole exposition through one buffer and flushes once; fails
  // with "write metrics: ..." when the output fails.
  Status Write(Output& out) const;

  // "GET /metrics": the exposition as text/plain; version=0.0.4.
  void ServeHTTP(httpserver::ResponseWriter& w, const httpserver::Request& r) override;
  bool MayBlock(const httpserver::Request&) const override { return false; }

 private:
  struct counterVec {  // NOLINT(readability-identifier-naming): the registry's own record names
    void add(std::string_view label, uint64_t n);
    mutable std::mutex mu;
    std::map<std::string, uint64_t, std::less<>> values;
  };
  struct histogram {  // NOLINT(readability-identifier-naming)
    void observe(double x);
    mutable std::mutex mu;
    std::array<uint64_t, kBuckets.size()> buckets{};  // cumulative
    double sum = 0;
    uint64_t count = 0;
  };
  struct histogramVec {  // NOLINT(readability-identifier-naming)
    histogram& get(std::string_view label);
    mutable std::mutex mu;
    std::map<std::string, histogram, std::less<>> values;
  };

  counterVec clientDenied_;
  counterVec silentReAuth_;
  counterVec revoked_;  // label value: source, '\n', scope
  counterVec ssfEvents_;
  counterVec backchannelLogout_;
  counterVec storageErrors_;
  histogram codeExchange_;
  histogramVec commandDuration_;
  std::string version_;
  std::string commit_;
  std::atomic<uint64_t> clientAccepted_{0};
  std::atomic<int64_t> clientQueue_{0};
  std::atomic<uint64_t> ssfPollErrors_{0};
  std::atomic<int64_t> ssfLastPoll_{0};
  std::atomic<int64_t> storageReachable_{1};
};

}  // namespace lantora::metrics
