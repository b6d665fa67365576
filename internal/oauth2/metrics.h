// The recording operation of the metrics registry that the login uses. A
// client without a registry records nothing.
#pragma once

#include <chrono>

namespace lantora::oauth2 {

class Metrics {
 public:
  virtual ~Metrics() = default;
  // took: from the callback's arrival to the verified tokens (and user-info).
  virtual void ObserveCodeExchange(std::chrono::nanoseconds took) = 0;
};

}  // namespace lantora::oauth2
