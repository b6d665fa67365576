/*
 * Converts saved registry entries to JSON text and back. Encoding builds one object of ten members
 * per entry; decoding parses the text and rebuilds the entry, refusing it at the first member that
 * does not fit. The list forms wrap the same two helpers in an array, so a lone entry and a listed
 * one have the same shape.
 */
#include "internal/sessionregistry/codec.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace lantora::sessionregistry {

namespace json = boost::json;

namespace {

json::object toObject(const Saved& s) {
  const Entry& e = s.Entry;
  json::object o;
  // Times are stored as raw tick counts without a unit, so reader and writer must share Clock's
  // duration.
  o["at"] = e.AuthenticatedAt.time_since_epoch().count();
  o["iss"] = e.Identity.Issuer;
  o["sub"] = e.Identity.Subject;
  o["sid"] = e.Identity.SessionID;
  o["email"] = e.Identity.Email;
  o["session"] = e.OpenVPNSessionID;
  o["user"] = e.Username;
  o["cid"] = e.CID;
  o["connected"] = e.Connected;
  o["expires"] = s.ExpiresAt.time_since_epoch().count();
  return o;
}

Result<Saved> fromValue(const json::value& v) {
  if (!v.is_object()) return Fail("saved session is not a JSON object");
  const json::object& o = v.get_object();
  // Together with the lookups of all ten names below, the count rules out unknown members: one
  // extra makes eleven, and a renamed one fails its lookup.
  if (o.size() != 10) return Fail("saved session has {} members, expected 10", o.size());
  Saved s;
  Entry& e = s.Entry;
  auto text = [&](std::string_view name, std::string& out) -> Status {
    const json::value* m = o.if_contains(name);
    if (m == nullptr || !m->is_string()) return Fail("saved session member {} is not a string", name);
    out = std::string(m->get_string());
    return {};
  };
  auto integer = [&](std::string_view name) -> Result<int64_t> {
    const json::value* m = o.if_contains(name);
    if (m == nullptr || !m->is_int64()) return Fail("saved session member {} is not an integer", name);
    return m->get_int64();
  };
  for (auto [name, out] : {std::pair<std::string_view, std::string*>{"iss", &e.Identity.Issuer},
                           {"sub", &e.Identity.Subject},
                           {"sid", &e.Identity.SessionID},
                           {"email", &e.Identity.Email},
                           {"session", &e.OpenVPNSessionID},
                           {"user", &e.Username}}) {
    if (auto st = text(name, *out); !st) return Fail(st.error());
  }
  auto at = integer("at");
  if (!at) return Fail(at.error());
  auto expires = integer("expires");
  if (!expires) return Fail(expires.error());
  const json::value* cid = o.if_contains("cid");
  // The parser yields a signed integer for whatever fits int64, so a cid of 3 written from a
  // uint64_t comes back signed; only values from 2^63 up arrive unsigned. Both kinds are taken, -3
  // is not.
  if (cid == nullptr || !(cid->is_uint64() || (cid->is_int64() && cid->get_int64() >= 0))) {
    return Fail("saved session member cid is not an unsigned integer");
  }
  const json::value* connected = o.if_contains("connected");
  if (connected == nullptr || !connected->is_bool()) return Fail("saved session member connected is not a boolean");
  e.AuthenticatedAt = Clock::time_point(Clock::duration(*at));
  e.CID = cid->is_uint64() ? cid->get_uint64() : static_cast<uint64_t>(cid->get_int64());
  e.Connected = connected->get_bool();
  s.ExpiresAt = Clock::time_point(Clock::duration(*expires));
  if (e.Connected && *expires != 0) return Fail("a connected saved session has an expiry");
  // The session ID is the key the registry finds a dormant entry by, and its client ID is zeroed
  // on disconnect.
  if (!e.Connected && (e.OpenVPNSessionID.empty() || e.CID != 0)) {
    return Fail("a dormant saved session needs a session ID and no client ID");
  }
  return s;
}

Result<json::value> parse(std::string_view text) {
  boost::system::error_code ec;
  // The error_code overload reports bad syntax, including text after the value, through ec instead
  // of throwing.
  json::value v = json::parse(text, ec);
  if (ec) return Fail("parse saved sessions: {}", ec.message());
  return v;
}

}  // namespace

std::string EncodeSaved(const Saved& saved) { return json::serialize(toObject(saved)); }

Result<Saved> DecodeSaved(std::string_view text) {
  auto v = parse(text);
  if (!v) return Fail(v.error());
  return fromValue(*v);
}

std::string EncodeSavedList(std::span<const Saved> saved) {
  json::array a;
  a.reserve(saved.size());
  for (const Saved& s : saved) a.emplace_back(toObject(s));
  return json::serialize(a);
}

Result<std::vector<Saved>> DecodeSavedList(std::string_view text) {
  auto v = parse(text);
  if (!v) return Fail(v.error());
  if (!v->is_array()) return Fail("saved sessions are not a JSON array");
  std::vector<Saved> out;
  for (const json::value& item : v->get_array()) {
    auto s = fromValue(item);
    // Each earlier item added one element, so out.size() is the index of the failing one. A single
    // bad item rejects the whole list.
    if (!s) return Fail("saved session {}: {}", out.size(), s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace lantora::sessionregistry
