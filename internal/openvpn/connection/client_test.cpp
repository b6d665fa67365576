/*
 * Tests the framing of management messages and the parsing of client notifications on fixed text,
 * without a socket. ReaderOver feeds a LineReader in small pieces for the ReadMessage tests, while
 * Block builds the CR LF text that NewClient expects. Expected failures are checked by identity
 * with Is or ErrorIs where a named error exists, and otherwise by the start of their text.
 */
#include "internal/openvpn/connection/client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test/support/matchers/matchers.h"

namespace lantora::openvpn::connection {
namespace {

using ::lantora::testing::ErrorIs;
using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::StartsWith;

// A reader over fixed text that hands out at most `chunk` bytes per read, so
// lines straddle buffer refills.
LineReader ReaderOver(std::string text, size_t chunk = 7) {
  // The text and the position are shared pointers because the lambda outlives this function, and
  // copies of it must go on from the same position.
  auto data = std::make_shared<std::string>(std::move(text));
  auto pos = std::make_shared<size_t>(0);
  return LineReader([data, pos, chunk](char* buf, size_t n) -> Result<size_t> {
    // Once the text is used up this is 0, which the reader takes as the end of the stream.
    size_t take = std::min({n, chunk, data->size() - *pos});
    std::memcpy(buf, data->data() + *pos, take);
    *pos += take;
    return take;
  });
}

// Covers the edges of the classification: an empty line is a Response because it lacks '>', names
// are case-sensitive, a '>' line without a colon is Unknown, and ADDRESS must be a whole word to
// differ from Client.
TEST(ParseMessageType, Kinds) {
  struct Case {
    std::string line;
    MessageType want;
  } cases[] = {
      {"SUCCESS: pid=1", MessageType::Success},
      {"ERROR: unknown command", MessageType::Error},
      {"", MessageType::Response},
      {"OpenVPN CLIENT LIST", MessageType::Response},
      {">CLIENT:CONNECT,1,2", MessageType::Client},
      {">CLIENT:ADDRESS,3,10.8.0.6,1", MessageType::ClientAddress},
      {">CLIENT:ADDRESS", MessageType::ClientAddress},
      {">CLIENT:ADDRESSX,1", MessageType::Client},
      {">HOLD:Waiting for hold release:0", MessageType::Hold},
      {">INFO:OpenVPN Management Interface Version 5", MessageType::Info},
      {">INFOMSG:x", MessageType::InfoMsg},
      {">BYTECOUNT_CLI:1,2,3", MessageType::ByteCountCli},
      {">UPDOWN:UP", MessageType::UpDown},
      {">NEED-CERTIFICATE:x", MessageType::NeedCertificate},
      {">STATE:1,CONNECTED", MessageType::State},
      {">hold:lowercase", MessageType::Unknown},
      {">NOPE:x", MessageType::Unknown},
      {">no colon", MessageType::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMessageType(c.line), c.want) << c.line;
}

TEST(ReadMessage, FramesResponsesNotificationsAndSkipsEmptyLines) {
  // The messages follow one another in one stream, so each call also shows that the one before
  // stopped exactly at its own terminator. The input mixes CR LF with a bare LF and has empty
  // lines before and inside messages.
  auto reader = ReaderOver(
      "\r\nTITLE\r\nHEADER\tCLIENT_LIST\r\nCLIENT_LIST\tx\r\nEND\r\n"
      ">CLIENT:CONNECT,1,2\n>CLIENT:ENV,a=b\r\n\r\n>CLIENT:ENV,END\r\n"
      "SUCCESS: done\r\n"
      ">UPDOWN:UP\r\n>UPDOWN:ENV,X=1\r\n>UPDOWN:ENV,END\r\n"
      "partial");
  std::string buf;
  auto r = ReadMessage(reader, buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.type, MessageType::Response);
  EXPECT_EQ(buf, "TITLE\r\nHEADER\tCLIENT_LIST\r\nCLIENT_LIST\tx\r\nEND\r\n");

  r = ReadMessage(reader, buf);
  EXPECT_EQ(r.type, MessageType::Client);
  // The bare LF after the header has become CR LF, and the empty line before END is gone.
  EXPECT_EQ(buf, ">CLIENT:CONNECT,1,2\r\n>CLIENT:ENV,a=b\r\n>CLIENT:ENV,END\r\n");

  r = ReadMessage(reader, buf);
  EXPECT_EQ(r.type, MessageType::Success);
  EXPECT_EQ(buf, "SUCCESS: done\r\n");

  r = ReadMessage(reader, buf);
  EXPECT_EQ(r.type, MessageType::UpDown);
  EXPECT_EQ(buf, ">UPDOWN:UP\r\n>UPDOWN:ENV,X=1\r\n>UPDOWN:ENV,END\r\n");

  // A response cut off by the end of the stream reports EOF with its kind.
  r = ReadMessage(reader, buf);
  // The last line has no line end but is still delivered and stored with CR LF. The error comes
  // from the next read, which looks for the missing END.
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(*r.err, ErrEOF()));
  EXPECT_EQ(r.type, MessageType::Response);
  EXPECT_EQ(buf, "partial\r\n");
}

// Only the first line decides the type, so a '>' line before END is kept as content and not split
// off.
TEST(ReadMessage, NotificationInsideResponseBelongsToResponse) {
  auto reader = ReaderOver("line\r\n>LOG:x\r\nEND\r\n");
  std::string buf;
  auto r = ReadMessage(reader, buf);
  EXPECT_EQ(r.type, MessageType::Response);
  EXPECT_EQ(buf, "line\r\n>LOG:x\r\nEND\r\n");
}

TEST(ReadMessage, LineLimit) {
  // "SUCCESS:" has 8 characters, so the whole line is exactly kMaxLineLength long, the longest
  // accepted.
  std::string longest = "SUCCESS:" + std::string(kMaxLineLength - 8, 'a');
  auto ok = ReaderOver(longest + "\r\n", 4096);
  std::string buf;
  auto r = ReadMessage(ok, buf);
  EXPECT_FALSE(r.err) << r.err->Text();
  // The limit applies to the line without its ending; the 2 is the CR LF that ReadMessage adds.
  EXPECT_EQ(buf.size(), kMaxLineLength + 2);

  // One more character exceeds the limit. The END line behind it must not be returned by the
  // second call, as the reader does not recover after a line that is too long.
  auto tooLong = ReaderOver(longest + "a\r\nEND\r\n", 4096);
  r = ReadMessage(tooLong, buf);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(*r.err, ErrLineTooLong()));
  EXPECT_TRUE(r.err->Text().starts_with("scanner error: ")) << r.err->Text();
  // The reader stays failed.
  r = ReadMessage(tooLong, buf);
  EXPECT_TRUE(r.err && Is(*r.err, ErrLineTooLong()));
}

TEST(ReadMessage, ReadFailureIsScannerError) {
  const Error boom = Error::New("boom");
  LineReader reader([&](char*, size_t) -> Result<size_t> { return std::unexpected(boom); });
  std::string buf;
  auto r = ReadMessage(reader, buf);
  ASSERT_TRUE(r.err);
  // The prefix changes the text only; Is still finds the original error inside the wrapped one.
  EXPECT_EQ(r.err->Text(), "scanner error: boom");
  EXPECT_TRUE(Is(*r.err, boom));
}

// Ends each line with CR LF, the form in which ReadMessage stores a message.
std::string Block(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) out.append(l).append("\r\n");
  return out;
}

TEST(NewClient, ParsesNotificationAndEnvironment) {
  // Several rules meet in this block: the second header with 99,99 must not replace 12 and 3, the
  // value of IV_SSO keeps its comma, and the password and the line without '=' leave no trace in
  // the result. With "common_name" as the configured variable, one line fills both name fields.
  auto c = NewClient("common_name", Block({">CLIENT:CONNECT,12,3", ">CLIENT:ENV,untrusted_ip=192.0.2.1",
                                           ">CLIENT:ENV,untrusted_port=1194", ">CLIENT:ENV,untrusted_ip6=2001:db8::1",
                                           ">CLIENT:ENV,common_name=alice", ">CLIENT:ENV,IV_SSO=webauth,openurl",
                                           ">CLIENT:ENV,session_id=sid", ">CLIENT:ENV,session_state=Initial",
                                           ">CLIENT:ENV,username=", ">CLIENT:ENV,password=secret",
                                           ">CLIENT:ENV,noequals", ">CLIENT:REAUTH,99,99", ">CLIENT:ENV,END"}));
  ASSERT_THAT(c, IsOk());
  Client want;
  want.Reason = "CONNECT";
  want.CID = 12;
  want.KID = 3;
  want.IPAddr = "2001:db8::1";  // the later of untrusted_ip and untrusted_ip6
  want.IPPort = "1194";
  want.CommonName = "alice";
  want.CertificateCommonName = "alice";
  want.IvSSO = "webauth,openurl";
  want.SessionID = "sid";
  want.SessionState = "Initial";
  want.UsernameIsDefined = 0;  // empty username value
  EXPECT_EQ(*c, want);
}

TEST(NewClient, UsernameAsCommonName) {
  // The configured variable now differs from common_name, so the two name fields get different
  // values. The flag must be set even though username is handled as the common name here.
  auto c = NewClient("username", Block({">CLIENT:CONNECT,1,0", ">CLIENT:ENV,common_name=cert-cn",
                                        ">CLIENT:ENV,username=alice", ">CLIENT:ENV,END"}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->CommonName, "alice");
  EXPECT_EQ(c->CertificateCommonName, "cert-cn");
  EXPECT_EQ(c->UsernameIsDefined, 1);
}

// Each case puts one header line before an END line. The first three show that kid is optional for
// two reasons and that extra fields are ignored. The failing cases cover a missing kid, a cid that
// is not a number, a cid of 2^64, which is one above the largest value, and a header without a
// comma.
TEST(NewClient, Reasons) {
  struct Case {
    std::string first;
    std::string reason;
    uint64_t cid, kid;
    std::string err;  // empty: success
  } cases[] = {
      {">CLIENT:ESTABLISHED,7", "ESTABLISHED", 7, 0, ""},
      {">CLIENT:DISCONNECT,8,junk", "DISCONNECT", 8, 0, ""},
      {">CLIENT:REAUTH,1,2,extra", "REAUTH", 1, 2, ""},
      // Reasons the daemon does not act on are read leniently and never fail.
      {">CLIENT:CR_RESPONSE,4,5,YWJj", "CR_RESPONSE", 4, 5, ""},
      {">CLIENT:CR_RESPONSE,x,y", "CR_RESPONSE", 0, 0, ""},
      {">CLIENT:INFO,1,2", "INFO", 1, 2, ""},
      {">CLIENT:SOMETHING_NEW", "SOMETHING_NEW", 0, 0, ""},
      {">CLIENT:CONNECT,5", "", 0, 0, "unable to parse kid: "},
      {">CLIENT:CONNECT,x,1", "", 0, 0, "unable to parse cid: "},
      {">CLIENT:CONNECT,18446744073709551616,1", "", 0, 0, "unable to parse cid: "},
      {">CLIENT:CONNECT", "", 0, 0, "unable to parse line '>CLIENT:CONNECT': message invalid"},
  };
  for (const auto& c : cases) {
    auto got = NewClient("common_name", Block({c.first, ">CLIENT:ENV,END"}));
    if (c.err.empty()) {
      ASSERT_THAT(got, IsOk()) << c.first;
      EXPECT_EQ(got->Reason, c.reason);
      EXPECT_EQ(got->CID, c.cid);
      EXPECT_EQ(got->KID, c.kid);
    } else {
      // Only the start of the text is compared, as the wrapped number error follows it.
      EXPECT_THAT(got, HasErrorText(StartsWith(c.err))) << c.first;
    }
  }
  // Environment lines alone are not enough: without a header line, NewClient fails even though the
  // block is complete.
  auto noReason = NewClient("common_name", Block({">CLIENT:ENV,a=b", ">CLIENT:ENV,END"}));
  ASSERT_FALSE(noReason);
  EXPECT_TRUE(Is(noReason.error(), ErrNoClientReason()));
  auto bad = NewClient("common_name", Block({">CLIENT:CONNECT", ">CLIENT:ENV,END"}));
  // The strict parser's error is still recognisable after passing through NewClient.
  EXPECT_TRUE(Is(bad.error(), ErrMessageInvalid()));
}

TEST(ParseClientAddress, Lines) {
  // The leading space and the line end are trimmed before the prefix is compared.
  auto a = ParseClientAddress(" >CLIENT:ADDRESS,3,10.8.0.6,1\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->cid, 3u);
  EXPECT_EQ(a->address, "10.8.0.6");
  EXPECT_TRUE(a->primary);

  // The colons of an IPv6 address do not matter, since fields are split at commas only.
  auto b = ParseClientAddress(">CLIENT:ADDRESS,4,fd00::2,0");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->primary);

  // In order: no comma after the word, no address field, an empty address, and a different word.
  for (std::string_view bad : {">CLIENT:ADDRESS", ">CLIENT:ADDRESS,3", ">CLIENT:ADDRESS,3,,1", ">CLIENT:ADDR,3,a,1"}) {
    auto r = ParseClientAddress(bad);
    EXPECT_THAT(r, ErrorIs(ErrMessageInvalid())) << bad;
  }
  // All fields are present here, so the failure comes from the cid: a minus sign is not a digit.
  auto cid = ParseClientAddress(">CLIENT:ADDRESS,-1,a,1");
  EXPECT_THAT(cid, HasErrorText(StartsWith("unable to parse cid: ")));
}

TEST(MaskPasswords, HidesEveryPasswordLine) {
  // The second password line ends in a bare LF and comes out with CR LF, while the lines around
  // both matches are copied unchanged.
  EXPECT_EQ(MaskPasswords(">CLIENT:CONNECT,1,2\r\n>CLIENT:ENV,password=hunter2\r\n>CLIENT:ENV,a=b\r\n"
                          ">CLIENT:ENV,password=x\n>CLIENT:ENV,END\r\n"),
            ">CLIENT:CONNECT,1,2\r\n>CLIENT:ENV,password=***\r\n>CLIENT:ENV,a=b\r\n"
            ">CLIENT:ENV,password=***\r\n>CLIENT:ENV,END\r\n");
  EXPECT_EQ(MaskPasswords("no secrets\r\n"), "no secrets\r\n");
}

}  // namespace
}  // namespace lantora::openvpn::connection
