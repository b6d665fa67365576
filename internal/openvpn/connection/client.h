// Framing of the OpenVPN management stream into whole messages, and the
// parsing of ">CLIENT:" notifications into Client records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/openvpn/connection/linereader.h"
#include "internal/platform/errors/error.h"

namespace lantora::openvpn::connection {

const Error& ErrEmptyClientReason();
const Error& ErrMessageInvalid();
const Error& ErrNoClientReason();

// One client notification of OpenVPN; passed by value.
struct Client {
  std::string Reason;
  std::string IPAddr;
  std::string IPPort;
  std::string VPNAddress;
  std::string CommonName;
  std::string CertificateCommonName;
  std::string SessionID;
  std::string SessionState;
  std::string IvSSO;
  uint64_t KID = 0;
  uint64_t CID = 0;
  int UsernameIsDefined = 0;

  bool operator==(const Client&) const = default;
};

enum class MessageType : int {
  Unknown = 0,
  Success,
  Error,
  Response,
  Client,
  ClientAddress,
  UpDown,
  ByteCount,
  ByteCountCli,
  Echo,
  Fatal,
  Hold,
  Info,
  InfoMsg,
  Log,
  NeedCertificate,
  NeedOk,
  NeedStr,
  Notify,
  Password,
  PkSign,
  Proxy,
  Remote,
  RsaSign,
  State,
};

// ParseMessageType classifies the first line of a message.
MessageType ParseMessageType(std::string_view firstLine);

// The outcome of ReadMessage: the kind found so far, and the read error if
// the stream ended or failed before the message was whole.
struct ReadResult {
  MessageType type = MessageType::Unknown;
  std::optional<Error> err;
};

// ReadMessage fills buf with one whole message, every line followed by CR LF.
// A clean end of the stream gives ErrEOF; other reader failures are wrapped as
// "scanner error: ...".
ReadResult ReadMessage(LineReader& reader, std::string& buf);

// NewClient parses a ">CLIENT:" notification with its environment block.
// commonNameVariable names the environment variable that holds the common
// name (openvpn.common-name.environment-variable-name).
Result<Client> NewClient(std::string_view commonNameVariable, std::string_view message);

struct ClientAddress {
  uint64_t cid = 0;
  std::string address;
  bool primary = false;
};

// ParseClientAddress parses a ">CLIENT:ADDRESS,{CID},{ADDR},{PRI}" line.
Result<ClientAddress> ParseClientAddress(std::string_view line);

// MaskPasswords replaces the value of every "CLIENT:ENV,password=" line so
// that passwords sent by VPN clients never reach the log.
std::string MaskPasswords(std::string_view message);

}  // namespace lantora::openvpn::connection
