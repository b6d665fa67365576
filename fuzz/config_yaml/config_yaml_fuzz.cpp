// Arbitrary bytes as the configuration file: decoding, the dump and the
// validation of whatever was decoded must never crash.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("config.yaml", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);

  static const lantora::config::Environment env;
  lantora::config::Config cfg = lantora::config::Default();
  if (lantora::config::ReadFromConfigFile(cfg, path, env)) {
    (void)cfg.String();
    (void)lantora::config::Validate(cfg);
  }
  return 0;
}
