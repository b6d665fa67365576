// Subject identifiers of security events (RFC 9493): who an event is about.
#pragma once

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/platform/errors/error.h"

namespace lantora::ssf {

// A subject the daemon cannot act on (a format it does not read, e-mail
// subjects while they are off, a critical member it does not know). Tested
// with Is(); text "unsupported subject".
const lantora::Error& ErrUnsupportedSubject();

struct Subject {
  std::string Issuer;
  std::string Subject;
  std::string Email;
  std::string SessionID;

  // The event is about one session rather than the whole user.
  bool SessionLevel() const { return !SessionID.empty(); }
  bool operator==(const ssf::Subject&) const = default;
};

class SubjectParser {
 public:
  // critical: complex-subject members that must be understood (the
  // transmitter's "critical_subject_members"); allow_email: read "email"
  // subjects.
  SubjectParser(std::vector<std::string> critical, bool allow_email)
      : critical_(std::move(critical)), allowEmail_(allow_email) {}

  // Formats "iss_sub", "email" (when allowed) and "complex" with "user" and
  // "session" (format "opaque") members. A complex subject whose session is
  // "ALL" and that names a user is about the user as a whole.
  Result<ssf::Subject> Parse(const boost::json::value& value) const;

 private:
  Status parseUser(const boost::json::object& id, std::string_view format, ssf::Subject& out) const;
  Status parseComplex(const boost::json::object& id, ssf::Subject& out) const;
  Status parseMember(std::string_view name, const boost::json::value& value, ssf::Subject& out) const;

  std::vector<std::string> critical_;
  bool allowEmail_;
};

}  // namespace lantora::ssf
