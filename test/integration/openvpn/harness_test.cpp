// Speaks the management protocol to a real OpenVPN server with a minimal line
// client, proving the harness and recording what the daemon relies on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "test/integration/openvpn/harness.h"
#include "test/support/matchers/matchers.h"

namespace lantora::testsupport {
namespace {

using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The two server-backed tests each start their own harness, attach a management client before any
// VPN client exists, and let ReadConnect turn the CONNECT notification into the ids that the login
// commands must carry. The command's answer shows what the server made of it, while the VPN
// client's own management interface shows what reached the other end. The last test needs no
// server and feeds recorded status text straight to the parser.
struct Connect {
  std::string cid;
  std::string kid;
  std::map<std::string, std::string> env;
};

// Reads ">CLIENT:CONNECT,<cid>,<kid>" and its environment block.
Connect ReadConnect(ManagementLineClient& mgmt) {
  // A failed read records a non-fatal failure and returns what was gathered so far, because
  // gtest's ASSERT macros cannot be used in a function that returns a value. Callers therefore
  // assert that cid is not empty before they build a command from it.
  Connect c;
  auto line = mgmt.WaitFor(">CLIENT:CONNECT,", std::chrono::seconds(20));
  EXPECT_THAT(line, IsOk());
  if (!line) return c;
  std::string rest = line->substr(std::string(">CLIENT:CONNECT,").size());
  // With ">CLIENT:CONNECT,0,1" the rest is "0,1", which gives cid "0" and kid "1".
  auto comma = rest.find(',');
  c.cid = rest.substr(0, comma);
  c.kid = rest.substr(comma + 1);
  auto env = mgmt.ReadUntil(">CLIENT:ENV,END");
  EXPECT_THAT(env, IsOk());
  if (!env) return c;
  for (const auto& e : *env) {
    // ReadUntil includes the closing line in its result; without this test "END" would be stored
    // as a variable.
    if (!e.starts_with(">CLIENT:ENV,") || e == ">CLIENT:ENV,END") continue;
    std::string kv = e.substr(std::string(">CLIENT:ENV,").size());
    // Only the first '=' separates, so a value may itself contain '='. A line without one becomes
    // a name with an empty value, and a repeated name keeps its last value.
    auto eq = kv.find('=');
    c.env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  return c;
}

class OpenVPNHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a machine that cannot host the harness
    // reports skipped tests instead of failures.
    if (auto why = OpenVPNUnavailable()) GTEST_SKIP() << *why;
  }
};

TEST_F(OpenVPNHarnessTest, PendingWebAuthThenAccept) {
  auto harness = OpenVPNHarness::Start();
  ASSERT_THAT(harness, IsOk());
  // The result keeps ownership of the harness. It is declared before mgmt and so destroyed after
  // it: the management connection closes before the server is stopped.
  auto& h = **harness;

  auto mgmt = h.DialManagement();
  ASSERT_THAT(mgmt, IsOk());
  auto version = mgmt->Command("version");
  ASSERT_THAT(version, IsOk());
  EXPECT_THAT(*version, StartsWith("OpenVPN Version: OpenVPN 2.6"));
  EXPECT_THAT(*version, HasSubstr("\r\nManagement Version: 5\r\nEND"));

  auto client = h.StartClient({.commonName = "alice"});
  ASSERT_THAT(client, IsOk());

  Connect connect = ReadConnect(*mgmt);
  ASSERT_FALSE(connect.cid.empty());
  // operator[] yields an empty string for a variable the server did not send, so a missing one
  // shows up as a mismatch.
  EXPECT_EQ(connect.env["common_name"], "alice");
  EXPECT_EQ(connect.env["IV_SSO"], "webauth");
  EXPECT_EQ(connect.env["untrusted_ip"], "127.0.0.1");

  // The flags between the two colons are empty here; WaitForWebAuthURL returns only what follows
  // them.
  auto pending = mgmt->Command(
      fmt::format("client-pending-auth {} {} WEB_AUTH::http://example.invalid/x 60", connect.cid, connect.kid));
  ASSERT_THAT(pending, IsOk());
  EXPECT_EQ(*pending, "SUCCESS: client-pending-auth command succeeded");
  auto url = (*client)->WaitForWebAuthURL();
  ASSERT_THAT(url, IsOk());
  EXPECT_EQ(*url, "http://example.invalid/x");

  // A client still waiting for its login is already listed, without a VPN address.
  auto waiting = mgmt->Command("status 3");
  ASSERT_THAT(waiting, IsOk());
  auto waitingRows = ParseStatus3(*waiting);
  ASSERT_THAT(waitingRows, IsOk());
  ASSERT_EQ(waitingRows->size(), 1u) << *waiting;
  EXPECT_EQ((*waitingRows)[0].commonName, "alice");
  EXPECT_EQ((*waitingRows)[0].virtualAddress, "");

  // The "nt" form takes no configuration lines, so this single line completes the command.
  auto accepted = mgmt->Command(fmt::format("client-auth-nt {} {}", connect.cid, connect.kid));
  ASSERT_THAT(accepted, IsOk());
  EXPECT_EQ(*accepted, "SUCCESS: client-auth command succeeded");
  auto connected = (*client)->WaitForConnected();
  ASSERT_THAT(connected, IsOk());
  // The environment block that follows this notification is left unread. Later commands set its
  // lines aside and the wait for DISCONNECT drops them, so the ReadUntil after that ends at the
  // right END.
  auto established = mgmt->WaitFor(">CLIENT:ESTABLISHED," + connect.cid);
  EXPECT_THAT(established, IsOk());

  // "status 3" on the management interface lists the client under its id.
  auto status = mgmt->Command("status 3");
  ASSERT_THAT(status, IsOk());
  EXPECT_THAT(*status, HasSubstr("HEADER\tCLIENT_LIST\tCommon Name\tReal Address\tVirtual Address"));
  auto rows = ParseStatus3(*status);
  ASSERT_THAT(rows, IsOk());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].commonName, "alice");
  EXPECT_EQ((*rows)[0].clientID, connect.cid);
  EXPECT_EQ((*rows)[0].virtualAddress, "10.8.0.2");
  EXPECT_EQ((*rows)[0].columns.count("Username"), 1u);
  // The status file gives the same while the management client is attached.
  auto listed = h.WaitForClientConnected("alice");
  ASSERT_THAT(listed, IsOk());
  EXPECT_EQ(listed->clientID, connect.cid);

  // A leaving client is reported and is no longer listed from then on.
  (*client)->Stop();
  auto disconnect = mgmt->WaitFor(">CLIENT:DISCONNECT," + connect.cid, std::chrono::seconds(20));
  ASSERT_THAT(disconnect, IsOk());
  auto disconnectEnv = mgmt->ReadUntil(">CLIENT:ENV,END");
  ASSERT_THAT(disconnectEnv, IsOk());
  EXPECT_THAT(*disconnectEnv, ::testing::Contains(">CLIENT:ENV,common_name=alice"));
  auto after = mgmt->Command("status 3");
  ASSERT_THAT(after, IsOk());
  // The name directly after the tab matches a client row but not the HEADER line. The server is
  // asked directly because its status file may lag and still list alice.
  EXPECT_THAT(*after, ::testing::Not(HasSubstr("CLIENT_LIST\talice")));
  EXPECT_TRUE(h.ServerRunning()) << h.ServerLog();
}

TEST_F(OpenVPNHarnessTest, DenyWithReasonBehindAManagementPassword) {
  auto harness = OpenVPNHarness::Start({.managementPassword = "mgmt-s3cret"});
  ASSERT_THAT(harness, IsOk());
  auto& h = **harness;

  // Without the password the interface only prompts.
  EXPECT_THAT(ManagementLineClient::Dial(h.ManagementSocket()), HasErrorText(HasSubstr("asks for a password")));
  EXPECT_THAT(ManagementLineClient::Dial(h.ManagementSocket(), "mgmt-s3cret "), HasErrorText("password refused"));

  // The interface serves one client at a time, so this works only because both refused attempts
  // above have already closed their connections.
  auto mgmt = h.DialManagement();
  ASSERT_THAT(mgmt, IsOk());
  auto client = h.StartClient({.commonName = "mallory"});
  ASSERT_THAT(client, IsOk());
  Connect connect = ReadConnect(*mgmt);
  ASSERT_FALSE(connect.cid.empty());
  EXPECT_EQ(connect.env["common_name"], "mallory");

  // The first quoted text is for the server's log and the second is sent to the client, which is
  // why only the second is expected below. The quotes keep each text with its spaces one argument.
  auto denied = mgmt->Command(
      fmt::format("client-deny {} {} \"login refused\" \"access denied for mallory\"", connect.cid, connect.kid));
  ASSERT_THAT(denied, IsOk());
  EXPECT_EQ(*denied, "SUCCESS: client-deny command succeeded");
  auto reason = (*client)->WaitForAuthFailed();
  ASSERT_THAT(reason, IsOk());
  EXPECT_EQ(*reason, "access denied for mallory");
  EXPECT_THAT((*client)->Log(), HasSubstr("AUTH_FAILED,access denied for mallory"));

  // The denied client lingers in the status for a while, without a VPN
  // address, until the server drops it.
  auto lingering = h.WaitForClientConnected("mallory", std::chrono::seconds(5), &*mgmt);
  ASSERT_THAT(lingering, IsOk());
  EXPECT_EQ(lingering->virtualAddress, "");
  auto gone = h.WaitForClientDisconnected("mallory", std::chrono::seconds(30), &*mgmt);
  EXPECT_THAT(gone, IsOk());
  EXPECT_FALSE((*client)->Running());

  // Known-answer checks of the commands the daemon sends.
  auto kill = mgmt->Command("client-kill 4242 HALT");
  ASSERT_THAT(kill, IsOk());
  EXPECT_EQ(*kill, "ERROR: client-kill command failed");
}

TEST(ParseStatus3, RecordedServerText) {
  const std::string text =
      "TITLE\tOpenVPN 2.6.14 x86_64-pc-linux-gnu\r\n"
      "TIME\t2026-12-15 06:53:44\t1797317624\r\n"
      "HEADER\tCLIENT_LIST\tCommon Name\tReal Address\tVirtual Address\tVirtual IPv6 Address\tBytes "
      "Received\tBytes Sent\tConnected Since\tConnected Since (time_t)\tUsername\tClient ID\tPeer ID\tData "
      "Channel Cipher\r\n"
      "CLIENT_LIST\tclient1\t127.0.0.1:35417\t10.8.0.2\t\t2141\t2183\t2026-12-15 "
      "06:53:40\t1797317620\tUNDEF\t0\t0\tAES-256-GCM\r\n"
      "HEADER\tROUTING_TABLE\tVirtual Address\tCommon Name\tReal Address\tLast Ref\tLast Ref (time_t)\r\n"
      "ROUTING_TABLE\t10.8.0.2\tclient1\t127.0.0.1:35417\t2026-12-15 06:53:42\t1797317622\r\n"
      "GLOBAL_STATS\tMax bcast/mcast queue length\t1\r\n"
      "END\r\n";
  auto rows = ParseStatus3(text);
  ASSERT_THAT(rows, IsOk());
  // client1 also appears in the ROUTING_TABLE row, which must not count as a second client.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].commonName, "client1");
  EXPECT_EQ((*rows)[0].realAddress, "127.0.0.1:35417");
  // The IPv6 column is empty in the recorded row. A parser that merged the two adjacent tabs would
  // shift the later values left, and Username would read "0" instead of "UNDEF".
  EXPECT_EQ((*rows)[0].username, "UNDEF");
  EXPECT_EQ((*rows)[0].clientID, "0");
  EXPECT_EQ((*rows)[0].columns.at("Data Channel Cipher"), "AES-256-GCM");
  // A text cut off while the server rewrites its status file is not taken.
  EXPECT_FALSE(ParseStatus3(text.substr(0, text.size() - 5)).has_value());
}

}  // namespace
}  // namespace lantora::testsupport
