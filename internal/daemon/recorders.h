// The metrics registry behind the recording interfaces of the components
// that record into it; each component holds none when metrics are off.
#pragma once

#include <memory>
#include <utility>

#include "internal/metrics/metrics.h"
#include "internal/oauth2/metrics.h"
#include "internal/openvpn/metrics.h"

namespace lantora::daemon {

class OpenVPNRecorder final : public openvpn::Metrics {
 public:
  explicit OpenVPNRecorder(std::shared_ptr<metrics::Metrics> m) : m_(std::move(m)) {}
  void ObserveCommand(std::string_view command, std::chrono::nanoseconds elapsed) override {
    m_->ObserveCommand(command, elapsed);
  }
  void ClientQueued() override { m_->ClientQueued(); }
  void ClientDequeued() override { m_->ClientDequeued(); }
  void SilentReAuth(std::string_view result) override { m_->SilentReAuth(result); }
  void ClientAccepted() override { m_->ClientAccepted(); }
  void ClientDenied(std::string_view reason) override { m_->ClientDenied(reason); }

 private:
  std::shared_ptr<metrics::Metrics> m_;
};

class OAuth2Recorder final : public oauth2::Metrics {
 public:
  explicit OAuth2Recorder(std::shared_ptr<metrics::Metrics> m) : m_(std::move(m)) {}
  void ObserveCodeExchange(std::chrono::nanoseconds took) override { m_->ObserveCodeExchange(took); }

 private:
  std::shared_ptr<metrics::Metrics> m_;
};

// The recorder for a component, or none without a registry.
template <typename Recorder>
std::shared_ptr<Recorder> recorderFor(const std::shared_ptr<metrics::Metrics>& m) {
  return m ? std::make_shared<Recorder>(m) : nullptr;
}

}  // namespace lantora::daemon
