// The recording operations of the metrics registry that the management client
// uses. A client without a registry records nothing.
#pragma once

#include <chrono>
#include <string_view>

namespace lantora::openvpn {

class Metrics {
 public:
  virtual ~Metrics() = default;
  virtual void ObserveCommand(std::string_view command, std::chrono::nanoseconds elapsed) = 0;
  virtual void ClientQueued() = 0;
  virtual void ClientDequeued() = 0;
  // result: "success", "fallback" or "error".
  virtual void SilentReAuth(std::string_view result) = 0;
  virtual void ClientAccepted() = 0;
  // reason: the text of the denial reason.
  virtual void ClientDenied(std::string_view reason) = 0;
};

}  // namespace lantora::openvpn
