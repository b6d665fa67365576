/*
 * Turns the JSON subject identifier of a security event into a flat Subject. Parse reads "format"
 * first: "complex" goes to parseComplex, which hands each member to parseMember, while other
 * formats go straight to parseUser. The result collects in one Subject passed down by reference.
 * Errors built on ErrUnsupportedSubject mark input that is not handled, malformed input gives
 * plain errors, and parseMember relies on that difference.
 */
#include "internal/ssf/subject.h"

#include <algorithm>

#include "internal/platform/text/quote.h"

namespace lantora::ssf {

namespace json = boost::json;
using platform::text::Quote;

const lantora::Error& ErrUnsupportedSubject() {
  static const lantora::Error err = lantora::Error::New("unsupported subject");
  return err;
}

namespace {

// A member that must be a non-empty string (null counts as missing).
Result<std::string> requiredString(const json::object& id, std::string_view name) {
  const json::value* v = id.if_contains(name);
  // The type is tested before emptiness because get_string() below needs a string: 5 is "not a
  // string", while null and "" are both "missing".
  if (v != nullptr && !v->is_null() && !v->is_string()) return Fail("subject member {} is not a string", Quote(name));
  if (v == nullptr || v->is_null() || v->get_string().empty()) return Fail("subject member {} is missing", Quote(name));
  return std::string(v->get_string());
}

// The identifier object and its "format".
Result<std::pair<const json::object*, std::string>> decodeIdentifier(const json::value& value) {
  // The returned pointer refers into value, so value must outlive its use.
  const json::object* id = value.if_object();
  if (id == nullptr) return Fail("subject identifier is not a JSON object");
  auto format = requiredString(*id, "format");
  if (!format) return Fail(format.error());
  return std::pair{id, std::move(*format)};
}

// Unlike an unsupported user, an unsupported session format is passed on by parseMember as a
// failure.
Result<std::string> parseSession(const json::value& value) {
  auto id = decodeIdentifier(value);
  if (!id) return Fail(id.error());
  if (id->second != "opaque") return Fail("{}: session format {}", ErrUnsupportedSubject(), Quote(id->second));
  return requiredString(*id->first, "id");
}

}  // namespace

// Members are read before out is touched, so a failed call leaves it unchanged. "complex" is not
// handled here, so a complex identifier nested under "user" counts as unsupported.
Status SubjectParser::parseUser(const json::object& id, std::string_view format, ssf::Subject& out) const {
  if (format == "iss_sub") {
    auto iss = requiredString(id, "iss");
    if (!iss) return Fail(iss.error());
    auto sub = requiredString(id, "sub");
    if (!sub) return Fail(sub.error());
    out.Issuer = std::move(*iss);
    out.Subject = std::move(*sub);
    return {};
  }
  if (format == "email") {
    if (!allowEmail_) return Fail("{}: email subjects are disabled", ErrUnsupportedSubject());
    auto email = requiredString(id, "email");
    if (!email) return Fail(email.error());
    out.Email = std::move(*email);
    return {};
  }
  return Fail("{}: format {}", ErrUnsupportedSubject(), Quote(format));
}

Status SubjectParser::parseMember(std::string_view name, const json::value& value, ssf::Subject& out) const {
  if (name == "format") return {};
  if (name == "session") {
    auto sid = parseSession(value);
    if (!sid) return Fail(sid.error());
    out.SessionID = std::move(*sid);
    return {};
  }
  if (name == "user") {
    auto id = decodeIdentifier(value);
    if (!id) return Fail(id.error());
    ssf::Subject user;
    auto st = parseUser(*id->first, id->second, user);
    // A user we cannot read leaves the session member to act on.
    if (!st && Is(st.error(), ErrUnsupportedSubject())) return {};
    if (!st) return st;
    out.Issuer = std::move(user.Issuer);
    out.Subject = std::move(user.Subject);
    out.Email = std::move(user.Email);
    return {};
  }
  // Reached only by names not handled above. With "tenant" in critical_, a "tenant" member fails
  // the whole subject, while an unlisted "device" is skipped.
  if (std::ranges::find(critical_, name) != critical_.end())
    return Fail("{}: critical member", ErrUnsupportedSubject());
  return {};
}

Status SubjectParser::parseComplex(const json::object& id, ssf::Subject& out) const {
  for (const auto& member : id) {
    if (auto st = parseMember(member.key(), member.value(), out); !st) {
      return Fail("member {}: {}", Quote(member.key()), st.error());
    }
  }
  // An iss_sub user has a non-empty Subject, so Issuer need not be tested. A user skipped as
  // unsupported counts as absent: with no session beside it, the whole subject is unsupported.
  bool user = !out.Subject.empty() || !out.Email.empty();
  if (!user && out.SessionID.empty()) {
    return Fail("{}: complex subject without a user or session member", ErrUnsupportedSubject());
  }
  // "ALL" sessions of a known user: the event is about the user as a whole.
  if (out.SessionID == "ALL" && user) out.SessionID.clear();
  return {};
}

Result<ssf::Subject> SubjectParser::Parse(const json::value& value) const {
  auto id = decodeIdentifier(value);
  if (!id) return Fail(id.error());
  ssf::Subject out;
  auto st = id->second == "complex" ? parseComplex(*id->first, out) : parseUser(*id->first, id->second, out);
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace lantora::ssf
