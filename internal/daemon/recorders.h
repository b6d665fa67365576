// The metrics registry behind the recording interface of each component that
// records into it (openvpn::Metrics, oauth2::Metrics, and likewise the SSF
// receiver's and the enforcer's); a component holds none when metrics are off.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "internal/metrics/metrics.h"

namespace lantora::daemon {

// Every recording operation of the registry, forwarded; those the interface
// declares override its pure virtual ones. A signature that drifts apart
// leaves the recorder abstract, which recorderFor then refuses to compile.
template <typename Interface>
class Recorder final : public Interface {
 public:
  explicit Recorder(std::shared_ptr<metrics::Metrics> m) : m_(std::move(m)) {}

  void ClientAccepted() { m_->ClientAccepted(); }
  void ClientDenied(std::string_view reason) { m_->ClientDenied(reason); }
  void SilentReAuth(std::string_view result) { m_->SilentReAuth(result); }
  void SessionsRevoked(std::string_view source, std::string_view scope, uint64_t n) {
    m_->SessionsRevoked(source, scope, n);
  }
  void BackchannelLogout(std::string_view outcome) { m_->BackchannelLogout(outcome); }
  void SSFEvent(std::string_view outcome) { m_->SSFEvent(outcome); }
  void SSFPollError() { m_->SSFPollError(); }
  void SSFPollSucceeded(std::chrono::system_clock::time_point t) { m_->SSFPollSucceeded(t); }
  void ObserveCodeExchange(std::chrono::nanoseconds d) { m_->ObserveCodeExchange(d); }
  void ObserveCommand(std::string_view command, std::chrono::nanoseconds d) { m_->ObserveCommand(command, d); }
  void ClientQueued() { m_->ClientQueued(); }
  void ClientDequeued() { m_->ClientDequeued(); }
  void StorageError(std::string_view op) { m_->StorageError(op); }
  void StorageReachable(bool reachable) { m_->StorageReachable(reachable); }

 private:
  std::shared_ptr<metrics::Metrics> m_;
};

// The registry as a component's Interface, or none without a registry.
template <typename Interface>
std::shared_ptr<Interface> recorderFor(const std::shared_ptr<metrics::Metrics>& m) {
  if (!m) return nullptr;
  return std::make_shared<Recorder<Interface>>(m);
}

}  // namespace lantora::daemon
