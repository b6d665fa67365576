#include "internal/state/state.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>

#include "internal/state/codec.h"

namespace lantora::state {

namespace {

constexpr std::array<std::string_view, 8> kSessionStates = {
    "", "Empty", "Initial", "Authenticated", "Expired", "Invalid", "AuthenticatedEmptyUser", "ExpiredEmptyUser",
};

// --- addresses ---

struct ParsedAddr {
  uint8_t bytes[16];
  bool v4 = false;
};

std::optional<ParsedAddr> parseIP(const std::string& text) {
  ParsedAddr a{};
  if (inet_pton(AF_INET, text.c_str(), a.bytes) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, text.c_str(), a.bytes) == 1) return a;
  return std::nullopt;
}

void appendDotted(std::string& out, const uint8_t* b) {
  char buf[16];
  char* p = buf;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    unsigned v = b[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  out.append(buf, static_cast<size_t>(p - buf));
}

std::string formatIPv4(const uint8_t* b) {
  std::string s;
  appendDotted(s, b);
  return s;
}

// RFC 5952: lower-case hex without leading zeros, the longest run of two or
// more zero groups (the first of equal runs) as "::", and an IPv4-mapped
// address as ::ffff: followed by the dotted quad.
std::string formatIPv6(const uint8_t* b) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::string s;
  if (std::memcmp(b, kMapped, 12) == 0) {
    s = "::ffff:";
    appendDotted(s, b + 12);
    return s;
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j;
  }
  if (bestLen < 2) bestStart = -1;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      s += "::";
      i += bestLen - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    s += fmt::format("{:x}", g[i]);
  }
  return s;
}

// --- encoding ---

void appendUvarint(EncodedState& out, uint64_t v) {
  while (v >= 0x80) {
    out.push(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push(static_cast<uint8_t>(v));
}

void appendString(EncodedState& out, std::string_view s) {
  appendUvarint(out, s.size());
  out.append(s.data(), s.size());
}

// The flag byte, and the address bytes when a raw form reproduces the text exactly.
uint8_t encodeStateFlags(const State& st, ParsedAddr& addr) {
  uint8_t flags = 0;
  if (!st.Client.SessionID.empty()) flags |= kFlagSessionID;
  if (!st.Client.CommonName.empty()) flags |= kFlagCommonName;
  if (!st.IPAddr.empty()) {
    flags |= kFlagIPText;
    // A zone ("%eth0") never parses here, so zoned addresses keep the text form.
    if (auto parsed = parseIP(st.IPAddr)) {
      std::string canonical = parsed->v4 ? formatIPv4(parsed->bytes) : formatIPv6(parsed->bytes);
      if (canonical == st.IPAddr) {
        addr = *parsed;
        flags = static_cast<uint8_t>((flags & ~kFlagIPText) | (parsed->v4 ? kFlagIPv4 : kFlagIPv6));
      }
    }
  }
  if (!st.IPPort.empty()) flags |= kFlagIPPort;
  if (st.Client.UsernameIsDefined != 0) flags |= kFlagUsernameDefined;
  if (!st.Nonce.empty()) flags |= kFlagNonce;
  return flags;
}

// --- decoding ---

const Error& ErrInvalidUvarint() {
  static const Error e = Error::New("invalid uvarint");
  return e;
}

class Reader {
 public:
  explicit Reader(crypto::ByteView p) : p_(p) {}
  size_t remaining() const { return p_.size() - pos_; }

  // Like a standard unsigned varint: at most 10 bytes, the tenth at most 1;
  // over-long encodings of small values are accepted.
  Result<uint64_t> readUvarint() {
    uint64_t v = 0;
    unsigned shift = 0;
    for (size_t i = 0; i < 10; ++i) {
      if (pos_ >= p_.size()) return Fail(ErrInvalidUvarint());
      uint8_t b = p_[pos_++];
      if (b < 0x80) {
        if (i == 9 && b > 1) return Fail(ErrInvalidUvarint());
        return v | uint64_t(b) << shift;
      }
      v |= uint64_t(b & 0x7F) << shift;
      shift += 7;
    }
    return Fail(ErrInvalidUvarint());
  }

  Result<std::string_view> readStringBytes() {
    auto n = readUvarint();
    if (!n) return Fail(n.error());
    if (*n > remaining()) return Fail("string length {} exceeds remaining data {}", *n, remaining());
    std::string_view s(reinterpret_cast<const char*>(p_.data() + pos_), static_cast<size_t>(*n));
    pos_ += static_cast<size_t>(*n);
    return s;
  }

  const uint8_t* take(size_t n) {
    const uint8_t* at = p_.data() + pos_;
    pos_ += n;
    return at;
  }

 private:
  crypto::ByteView p_;
  size_t pos_ = 0;
};

Status readFlaggedString(Reader& r, uint8_t flags, uint8_t bit, std::string_view name, std::string_view& out) {
  if ((flags & bit) == 0) return {};
  auto s = r.readStringBytes();
  if (!s) return Fail("read {}: {}", name, s.error());
  out = *s;
  return {};
}

Result<std::string> readIPAddrV4(Reader& r) {
  if (r.remaining() < 4) return Fail("ipv4 length exceeds remaining data {}", r.remaining());
  return formatIPv4(r.take(4));
}

Result<std::string> readIPAddrV6(Reader& r) {
  if (r.remaining() < 16) return Fail("ipv6 length exceeds remaining data {}", r.remaining());
  return formatIPv6(r.take(16));
}

Result<std::string> readIPAddr(Reader& r, uint8_t flags) {
  if (flags & kFlagIPv4) return readIPAddrV4(r);
  if (flags & kFlagIPv6) return readIPAddrV6(r);
  if (flags & kFlagIPText) {
    auto s = r.readStringBytes();
    if (!s) return Fail(s.error());
    return std::string(*s);
  }
  return std::string();
}

struct decodedFields {
  std::string_view sessionID, commonName, ipPort, nonce;
  std::string ipAddr;
};

Status decodeStateFields(Reader& r, uint8_t flags, decodedFields& f) {
  if (auto st = readFlaggedString(r, flags, kFlagSessionID, "SessionID", f.sessionID); !st) return st;
  if (auto st = readFlaggedString(r, flags, kFlagCommonName, "CommonName", f.commonName); !st) return st;
  auto addr = readIPAddr(r, flags);
  if (!addr) return Fail("read IPAddr: {}", addr.error());
  f.ipAddr = std::move(*addr);
  if (auto st = readFlaggedString(r, flags, kFlagIPPort, "IPPort", f.ipPort); !st) return st;
  if (auto st = readFlaggedString(r, flags, kFlagNonce, "Nonce", f.nonce); !st) return st;
  return {};
}

// Empties every field, keeping the strings' storage for the next decode.
void clearState(State& st) {
  st.IPAddr.clear();
  st.IPPort.clear();
  st.SessionState.clear();
  st.Nonce.clear();
  st.Client.SessionID.clear();
  st.Client.CommonName.clear();
  st.Client.CID = 0;
  st.Client.KID = 0;
  st.Client.UsernameIsDefined = 0;
}

}  // namespace

void EncodedState::push(uint8_t b) { append(&b, 1); }

void EncodedState::append(const void* data, size_t n) {
  if (n == 0) return;
  if (heap_.empty() && len_ + n <= sizeof inline_) {
    std::memcpy(inline_ + len_, data, n);
    len_ += n;
    return;
  }
  if (heap_.empty()) heap_.assign(inline_, inline_ + len_);
  const auto* p = static_cast<const uint8_t*>(data);
  heap_.insert(heap_.end(), p, p + n);
}

uint8_t encodeSessionState(std::string_view name) {
  for (size_t i = 1; i < kSessionStates.size(); ++i) {
    if (kSessionStates[i] == name) return static_cast<uint8_t>('0' + i);
  }
  return '0';
}

std::string_view decodeSessionState(uint8_t code) {
  if (code >= '1' && code <= '7') return kSessionStates[code - '0'];
  return {};
}

void encodeState(const State& st, EncodedState& out) {
  ParsedAddr addr{};
  uint8_t flags = encodeStateFlags(st, addr);
  out.push(kStateVersion);
  out.push(flags);
  out.push(encodeSessionState(st.SessionState));
  appendUvarint(out, st.Client.CID);
  appendUvarint(out, st.Client.KID);
  if (flags & kFlagSessionID) appendString(out, st.Client.SessionID);
  if (flags & kFlagCommonName) appendString(out, st.Client.CommonName);
  if (flags & kFlagIPv4) out.append(addr.bytes, 4);
  if (flags & kFlagIPv6) out.append(addr.bytes, 16);
  if (flags & kFlagIPText) appendString(out, st.IPAddr);
  if (flags & kFlagIPPort) appendString(out, st.IPPort);
  if (flags & kFlagNonce) appendString(out, st.Nonce);
}

Status decodeState(crypto::ByteView payload, State& out) {
  if (payload.size() < 3) return Fail("state is too short: {} bytes", payload.size());
  if (payload[0] != kStateVersion) return Fail("unsupported state version: {}", payload[0]);
  uint8_t flags = payload[1];
  std::string_view sessionState = decodeSessionState(payload[2]);

  Reader r(payload.subspan(3));
  auto cid = r.readUvarint();
  if (!cid) return Fail("read CID: {}", cid.error());
  auto kid = r.readUvarint();
  if (!kid) return Fail("read KID: {}", kid.error());

  decodedFields f;
  if (auto st = decodeStateFields(r, flags, f); !st) return st;
  if (r.remaining() > 0) return Fail("unexpected trailing state data: {} bytes", r.remaining());

  // setStateStrings: only a complete decode reaches the record.
  out.IPAddr = std::move(f.ipAddr);
  out.IPPort = f.ipPort;
  out.SessionState = sessionState;
  out.Nonce = f.nonce;
  out.Client.SessionID = f.sessionID;
  out.Client.CommonName = f.commonName;
  out.Client.CID = *cid;
  out.Client.KID = *kid;
  out.Client.UsernameIsDefined = (flags & kFlagUsernameDefined) ? 1 : 0;
  return {};
}

Result<std::string> Encrypt(const crypto::Cipher* cipher, const State& state) {
  if (cipher == nullptr) return Fail("cipher is required");
  EncodedState buf;
  encodeState(state, buf);
  auto token = cipher->EncryptStringWithTime(buf.view());
  if (!token) return Fail("encrypt state: {}", token.error());
  return token;
}

Status Decrypt(const crypto::Cipher* cipher, std::string_view token, State& out) {
  clearState(out);
  if (cipher == nullptr) return Fail("cipher is required");

  uint8_t stackBuf[192];
  std::span<uint8_t> buf(stackBuf);
  std::vector<uint8_t> big;
  auto r = cipher->DecryptStringWithTimeInto(buf, token);
  if (r.err && Is(*r.err, crypto::ErrShortBuffer())) {
    big.resize(r.n);
    buf = big;
    r = cipher->DecryptStringWithTimeInto(buf, token);
  }
  if (r.err) return Fail("decrypt state: {}", *r.err);

  // decodeState writes `out` only when the whole payload decoded.
  auto st = decodeState(buf.first(r.n), out);
  crypto::Wipe(buf.first(r.n));
  if (!st) return Fail("decode state: {}", st.error());
  return {};
}

}  // namespace lantora::state
