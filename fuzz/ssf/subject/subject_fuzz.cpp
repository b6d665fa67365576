// Subject identifiers: any JSON parses to a subject that names someone, or
// fails with an error whose text says why.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>

#include "internal/ssf/subject.h"

namespace ssf = lantora::ssf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(input, ec);
  if (ec) return 0;
  static const ssf::SubjectParser strict({"tenant", "device"}, false);
  static const ssf::SubjectParser open({}, true);
  auto a = strict.Parse(value);
  auto b = open.Parse(value);
  for (const auto* r : {&a, &b}) {
    if (*r) {
      const ssf::Subject& s = **r;
      if (s.Subject.empty() && s.Email.empty() && s.SessionID.empty()) __builtin_trap();
      if (!s.Subject.empty() && s.Issuer.empty()) __builtin_trap();
    } else if (r->error().Text().empty()) {
      __builtin_trap();
    }
  }
  return 0;
}
