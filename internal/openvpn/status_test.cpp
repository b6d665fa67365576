/*
 * Table tests for the status parser, fed with literal text and needing no server. The first
 * flattens each parsed client into one string, so a whole list, its order included, is compared at
 * once; the second checks how an address splits into protocol, host and port.
 */
#include "internal/openvpn/status.h"

#include <gtest/gtest.h>

#include "test/support/matchers/matchers.h"

namespace lantora::openvpn {
namespace {

using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::StartsWith;

TEST(Status, ClientList) {
  // Client ID is the sixth field here and so the fifth of a row, which is why the short record
  // case expects at least 5.
  const std::string header = "HEADER\tCLIENT_LIST\tCommon Name\tReal Address\tUsername\tClient ID\n";
  struct Case {
    std::string name;
    std::string status;
    std::vector<std::string> want;  // cid/common name/host/port
    // Empty means the parse must succeed; otherwise it is the start of the expected error.
    std::string wantErr;
  } cases[] = {
      {"rows in order, each client ID once",
       "TITLE\tx\r\n" + header +
           "CLIENT_LIST\talice\t127.0.0.1:35417\tUNDEF\t3\r\nCLIENT_LIST\tbob\t10.0.0.2:1\tbob\t4\r\n"
           "CLIENT_LIST\talice\t127.0.0.1:35417\tUNDEF\t3\r\nEND\r\n",
       {"3/alice/127.0.0.1/35417", "4/bob/10.0.0.2/1"},
       ""},
      {"no clients", header + "END\n", {}, ""},
      {"connected since",
       "HEADER\tCLIENT_LIST\tCommon Name\tConnected Since (time_t)\tClient ID\n"
       "CLIENT_LIST\ta\t1767225600\t2\nCLIENT_LIST\tb\tnever\t3\n",
       {"2/a//@1767225600", "3/b//"},
       ""},
      {"other columns absent", "HEADER\tCLIENT_LIST\tClient ID\nCLIENT_LIST\t7\n", {"7///"}, ""},
      {"no header", "CLIENT_LIST\ta\t1.2.3.4:5\tu\t3\n", {}, "client list header is missing Client ID"},
      {"missing column", "HEADER\tCLIENT_LIST\tUsername\n", {}, "client list header is missing Client ID"},
      {"short record", header + "CLIENT_LIST\ta\tb\n", {}, "client list record has 3 fields, expected at least 5"},
      {"bad client id", header + "CLIENT_LIST\ta\tb\tc\t-3\n", {}, "parse client list client ID \"-3\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = StatusClients(c.status);
    if (!c.wantErr.empty()) {
      // Only the beginning is compared, since the number parser appends its own text after the
      // quoted ID.
      EXPECT_THAT(got, HasErrorText(StartsWith(c.wantErr)));
      continue;
    }
    // A fatal check, because the loop below dereferences the result; a failure here also skips the
    // remaining cases.
    ASSERT_THAT(got, IsOk());
    std::vector<std::string> rows;
    for (const auto& r : *got) {
      // The "@" part appears only for a nonzero time, so "3/b//" also proves that "never" was read
      // as 0.
      rows.push_back(fmt::format("{}/{}/{}/{}", r.cid, r.commonName, r.address.host, r.address.port) +
                     (r.connectedSince != 0 ? fmt::format("@{}", r.connectedSince) : ""));
    }
    EXPECT_EQ(rows, c.want);
  }
}

// OpenVPN 2.7 names the protocol before the address; 2.6 does not.
TEST(Status, RealAddressForms) {
  // The unbracketed IPv6 rows pin both ends of the split: in "udp6:2001:db8::1:1194" the first
  // colon ends the protocol and the last one starts the port.
  struct Case {
    std::string text, protocol, host, port;
  } cases[] = {
      {"127.0.0.1:35417", "", "127.0.0.1", "35417"},
      {"udp4:127.0.0.1:35417", "udp4", "127.0.0.1", "35417"},
      {"tcp4-server:192.0.2.7:443", "tcp4-server", "192.0.2.7", "443"},
      {"udp6:[2001:db8::1]:1194", "udp6", "2001:db8::1", "1194"},
      {"udp6:2001:db8::1:1194", "udp6", "2001:db8::1", "1194"},
      {"2001:db8::1:1194", "", "2001:db8::1", "1194"},
      {"host", "", "host", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    StatusAddress got = ParseStatusAddress(c.text);
    EXPECT_EQ(got.protocol, c.protocol);
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.port, c.port);
  }
}

}  // namespace
}  // namespace lantora::openvpn
