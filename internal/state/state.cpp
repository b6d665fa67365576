#include "internal/state/state.h"

#include <array>
#include <cstring>
#include <optional>

#include "internal/platform/net/addr.h"
#include "internal/state/codec.h"

namespace lantora::state {

namespace {

// The index plus '0' is the code byte inside tokens, so reordering entries would change the
// meaning of tokens already issued. Index 0 doubles as the result for unknown names.
constexpr std::array<std::string_view, 8> kSessionStates = {
    "", "Empty", "Initial", "Authenticated", "Expired", "Invalid", "AuthenticatedEmptyUser", "ExpiredEmptyUser",
};

// --- encoding ---

void appendUvarint(EncodedState& out, uint64_t v) {
  // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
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
uint8_t encodeStateFlags(const State& st, platform::net::Addr& addr) {
  uint8_t flags = 0;
  if (!st.Client.SessionID.empty()) flags |= kFlagSessionID;
  if (!st.Client.CommonName.empty()) flags |= kFlagCommonName;
  if (!st.IPAddr.empty()) {
    flags |= kFlagIPText;
    // A zone ("%eth0") never parses here, so zoned addresses keep the text form.
    if (auto parsed = platform::net::ParseAddr(st.IPAddr)) {
      char canonical[platform::net::Addr::kMaxTextSize];
      if (std::string_view(canonical, parsed->FormatTo(canonical)) == st.IPAddr) {
        addr = *parsed;
        flags = static_cast<uint8_t>((flags & ~kFlagIPText) | (parsed->Is4() ? kFlagIPv4 : kFlagIPv6));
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

// The reader keeps its failures as plain values; the error texts are built
// only on the (cold) failure paths of decodeState.
class Reader {
 public:
  enum class Fault : uint8_t { None, InvalidUvarint, StringTooLong, AddrTooShort };

  explicit Reader(crypto::ByteView p) : p_(p) {}
  size_t remaining() const { return p_.size() - pos_; }

  // Like a standard unsigned varint: at most 10 bytes, the tenth at most 1;
  // over-long encodings of small values are accepted.
  bool readUvarint(uint64_t& out) {
    uint64_t v = 0;
    unsigned shift = 0;
    for (size_t i = 0; i < 10 && pos_ < p_.size(); ++i) {
      uint8_t b = p_[pos_++];
      if (b < 0x80) {
        // The tenth byte is shifted by 63, so only its lowest bit fits into 64 bits.
        if (i == 9 && b > 1) break;
        out = v | uint64_t(b) << shift;
        return true;
      }
      v |= uint64_t(b & 0x7F) << shift;
      shift += 7;
    }
    // Reached both when the data ends mid-number and when the number is too long.
    fault = Fault::InvalidUvarint;
    return false;
  }

  bool readStringBytes(std::string_view& out) {
    uint64_t n = 0;
    if (!readUvarint(n)) return false;
    // Compared as 64-bit values before any narrowing, so a huge declared length cannot wrap past
    // the check.
    if (n > remaining()) {
      fault = Fault::StringTooLong;
      declared = n;
      left = remaining();
      return false;
    }
    // The view borrows from the payload, which must outlive it.
    out = std::string_view(reinterpret_cast<const char*>(p_.data() + pos_), static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }

  const uint8_t* take(size_t n) {
    if (remaining() < n) {
      fault = Fault::AddrTooShort;
      left = remaining();
      return nullptr;
    }
    const uint8_t* at = p_.data() + pos_;
    pos_ += n;
    return at;
  }

  Fault fault = Fault::None;
  uint64_t declared = 0;
  size_t left = 0;

 private:
  crypto::ByteView p_;
  size_t pos_ = 0;
};

[[gnu::cold]] Error readerError(const Reader& r) {
  // declared and left were recorded when the read failed; remaining failures reported through here
  // are bad varints, including a string's length prefix.
  if (r.fault == Reader::Fault::StringTooLong) {
    return Errorf("string length {} exceeds remaining data {}", r.declared, r.left);
  }
  return ErrInvalidUvarint();
}

[[gnu::cold]] Status fieldError(std::string_view field, const Reader& r) {
  return Fail("read {}: {}", field, readerError(r));
}

[[gnu::cold]] Status addrError(const Reader& r, uint8_t flags) {
  // Only take sets this fault, so it means a raw address was cut short; a textual address fails
  // like any other string.
  if (r.fault == Reader::Fault::AddrTooShort) {
    return Fail("read IPAddr: {} length exceeds remaining data {}", (flags & kFlagIPv4) ? "ipv4" : "ipv6", r.left);
  }
  return fieldError("IPAddr", r);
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
  // An empty string_view may carry a null pointer, which must not reach memcpy or the pointer
  // arithmetic below.
  if (n == 0) return;
  if (heap_.empty() && len_ + n <= sizeof inline_) {
    std::memcpy(inline_ + len_, data, n);
    len_ += n;
    return;
  }
  // The first overflow copies the inline bytes across, and from then on a non-empty heap_ is the
  // sole storage. With 120 bytes held and 10 arriving, heap_ ends up with 130 and len_ stays at
  // 120.
  if (heap_.empty()) heap_.assign(inline_, inline_ + len_);
  const auto* p = static_cast<const uint8_t*>(data);
  heap_.insert(heap_.end(), p, p + n);
}

uint8_t encodeSessionState(std::string_view name) {
  // Starts at 1 because the empty name shares '0' with unknown names; an unknown name therefore
  // decodes as empty.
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
  platform::net::Addr addr;
  uint8_t flags = encodeStateFlags(st, addr);
  out.push(kStateVersion);
  out.push(flags);
  out.push(encodeSessionState(st.SessionState));
  appendUvarint(out, st.Client.CID);
  appendUvarint(out, st.Client.KID);
  if (flags & kFlagSessionID) appendString(out, st.Client.SessionID);
  if (flags & kFlagCommonName) appendString(out, st.Client.CommonName);
  if (flags & (kFlagIPv4 | kFlagIPv6)) out.append(addr.Bytes().data(), addr.Bytes().size());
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
  uint64_t cid = 0, kid = 0;
  if (!r.readUvarint(cid)) return fieldError("CID", r);
  if (!r.readUvarint(kid)) return fieldError("KID", r);

  // decodeStateFields: everything is read (and checked) before `out` is touched.
  std::string_view sessionID, commonName, ipText, ipPort, nonce;
  if ((flags & kFlagSessionID) && !r.readStringBytes(sessionID)) return fieldError("SessionID", r);
  if ((flags & kFlagCommonName) && !r.readStringBytes(commonName)) return fieldError("CommonName", r);
  char addr[platform::net::Addr::kMaxTextSize];
  if (flags & (kFlagIPv4 | kFlagIPv6)) {
    bool v4 = (flags & kFlagIPv4) != 0;
    const uint8_t* raw = r.take(v4 ? 4 : 16);
    if (raw == nullptr) return addrError(r, flags);
    auto parsed = v4 ? platform::net::Addr::From4(std::span<const uint8_t, 4>(raw, 4))
                     : platform::net::Addr::From16(std::span<const uint8_t, 16>(raw, 16));
    ipText = std::string_view(addr, parsed.FormatTo(addr));
  } else if ((flags & kFlagIPText) && !r.readStringBytes(ipText)) {
    return addrError(r, flags);
  }
  if ((flags & kFlagIPPort) && !r.readStringBytes(ipPort)) return fieldError("IPPort", r);
  if ((flags & kFlagNonce) && !r.readStringBytes(nonce)) return fieldError("Nonce", r);
  if (r.remaining() > 0) return Fail("unexpected trailing state data: {} bytes", r.remaining());

  // setStateStrings: only a complete decode reaches the record; assign keeps
  // the strings' storage when the record is reused.
  out.IPAddr.assign(ipText);
  out.IPPort.assign(ipPort);
  out.SessionState.assign(sessionState);
  out.Nonce.assign(nonce);
  out.Client.SessionID.assign(sessionID);
  out.Client.CommonName.assign(commonName);
  out.Client.CID = cid;
  out.Client.KID = kid;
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

namespace {

// The sealed time stamp stands between the nonce and the payload of the
// opened token, written "<unix seconds> ".
std::optional<std::chrono::system_clock::time_point> issuedAt(std::span<const uint8_t> buf, size_t payloadOffset) {
  if (payloadOffset < crypto::kNonceSize + 2) return std::nullopt;
  int64_t secs = 0;
  bool negative = false;
  size_t i = crypto::kNonceSize;
  if (buf[i] == '-') {
    negative = true;
    ++i;
  }
  size_t end = payloadOffset - 1;
  if (i >= end || end - i > 18) return std::nullopt;
  for (; i < end; ++i) {
    if (buf[i] < '0' || buf[i] > '9') return std::nullopt;
    secs = secs * 10 + (buf[i] - '0');
  }
  return std::chrono::system_clock::time_point(std::chrono::seconds(negative ? -secs : secs));
}

}  // namespace

Status Decrypt(const crypto::Cipher* cipher, std::string_view token, State& out,
               std::chrono::system_clock::time_point* issued) {
  clearState(out);
  if (cipher == nullptr) return Fail("cipher is required");

  uint8_t stackBuf[192];
  std::span<uint8_t> buf(stackBuf);
  std::vector<uint8_t> big;
  auto r = cipher->DecryptStringWithTimeInPlace(buf, token);
  if (r.err && Is(*r.err, crypto::ErrShortBuffer())) {
    big.resize(r.n);
    buf = big;
    r = cipher->DecryptStringWithTimeInPlace(buf, token);
  }
  if (r.err) return Fail("decrypt state: {}", *r.err);

  // decodeState writes `out` only when the whole payload decoded.
  auto payload = buf.subspan(r.offset, r.n);
  auto st = decodeState(payload, out);
  crypto::Wipe(payload);
  if (!st) return Fail("decode state: {}", st.error());
  if (issued != nullptr) {
    auto at = issuedAt(buf, r.offset);
    if (!at) {
      clearState(out);
      return Fail("decrypt state: {}", crypto::ErrNoTimestamp());
    }
    *issued = *at;
  }
  return {};
}

}  // namespace lantora::state
