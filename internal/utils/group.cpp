/*
 * Turns a group name or a decimal id into a gid, asking the system's group database only for
 * names.
 */
#include "internal/utils/group.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

namespace lantora::utils {

Result<gid_t> LookupGroup(std::string_view group) {
  // An all-digit string is taken as an id without checking that the group exists. An empty string
  // goes on to the name lookup.
  if (!group.empty() && group.find_first_not_of("0123456789") == std::string_view::npos) {
    gid_t gid = 0;
    auto [end, ec] = std::from_chars(group.data(), group.data() + group.size(), gid);
    if (ec != std::errc() || end != group.data() + group.size()) {
      return Fail("error convert group id: {}", Error::New(fmt::format("group id {} out of range", group)));
    }
    return gid;
  }

  const std::string name(group);
  long hint = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  struct group entry {};
  struct group* found = nullptr;
  int rc = 0;
  // getgrnam_r returns its error code; ERANGE means the buffer is too small, so it doubles, for
  // example 4096 to 8192.
  while ((rc = getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) {
    return Fail("error lookup group: {}",
                Error::New(fmt::format("group: lookup groupname {}: {}", name, std::strerror(rc))));
  }
  // Success with a null result means no such group.
  if (found == nullptr) {
    return Fail("error lookup group: {}", Error::New(fmt::format("group: unknown group {}", name)));
  }
  return found->gr_gid;
}

}  // namespace lantora::utils
