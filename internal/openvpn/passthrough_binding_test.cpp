/*
 * Runs the pass-through socket attached to a real management client, with a scripted peer playing
 * the OpenVPN server at the other end. The socket tests start the client's Connect on its own
 * thread, wait for the listener, then talk to the UNIX socket as a tool would. What the tool reads
 * shows how the socket answers. The commands the peer received show what was relayed, and in which
 * order. Cancelling the context ends Connect, and its status is read after the thread has been
 * joined.
 */
#include "internal/openvpn/passthrough_binding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "test/support/linesocket/linesocket.h"
#include "test/support/managementpeer/peer.h"
#include "test/support/matchers/matchers.h"

namespace lantora::openvpn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::lantora::testing::IsOk;
using testsupport::ManagementPeer;

// A unix URL yields its path as the address, a tcp URL its host and port.
TEST(PassthroughBinding, OptionsFromConfiguration) {
  config::OpenVPNPassthrough conf;
  conf.Address = *config::types::NewURL("unix:///run/lantora/server.sock");
  conf.Password = config::types::Secret("pw");
  conf.SocketGroup = "vpnadmin";
  // 0640 differs from the 0660 default in PassthroughOptions, so the check below fails if the mode
  // is not carried over.
  conf.SocketMode = config::types::FileMode(0640);
  auto unix = PassthroughOptionsFromConfig(conf);
  EXPECT_EQ(unix.scheme, "unix");
  EXPECT_EQ(unix.address, "/run/lantora/server.sock");
  EXPECT_EQ(unix.password, "pw");
  EXPECT_EQ(unix.socketGroup, "vpnadmin");
  EXPECT_EQ(unix.socketMode, 0640u);

  conf.Address = *config::types::NewURL("tcp://127.0.0.1:9099");
  auto tcp = PassthroughOptionsFromConfig(conf);
  EXPECT_EQ(tcp.scheme, "tcp");
  EXPECT_EQ(tcp.address, "127.0.0.1:9099");
}

// The socket attached to a real management client, talking to the fake peer.
TEST(PassthroughBinding, RelaysThroughTheManagementConnection) {
  auto peer = ManagementPeer::Start();
  ASSERT_THAT(peer, IsOk());
  (*peer)->Answer("status", "TITLE\tOpenVPN 2.6.14\r\nEND");
  (*peer)->Answer("client-kill 7", "ERROR: client-kill command failed");

  // mkdtemp replaces the XXXXXX in place, so it needs a writable string. Each run gets its own
  // directory and socket path.
  std::string tmpl = (fs::temp_directory_path() / "passthrough-binding-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  const std::string path = dir + "/mgmt.sock";

  config::Config conf;
  conf.OpenVPN.Addr = *config::types::NewURL((*peer)->Address());
  conf.OpenVPN.CommandTimeout = 2s;
  conf.HTTP.BaseURL = *config::types::NewURL("https://vpn.example.com/");
  conf.OpenVPN.Passthrough.Enabled = true;
  conf.OpenVPN.Passthrough.Address = *config::types::NewURL("unix://" + path);
  conf.OpenVPN.Passthrough.Password = config::types::Secret("pw");
  conf.OpenVPN.Passthrough.SocketMode = config::types::FileMode(0600);

  auto client = Client::New(platform::log::Logger(), OptionsFromConfig(conf));
  // Declared before the thread, so on leaving the scope the thread is joined before the binding is
  // destroyed.
  PassthroughBinding binding(platform::log::Logger(), conf.OpenVPN.Passthrough, *client);
  client->SetPassThrough(&binding);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status connected;
  // The thread writes connected without a lock. The test reads it only after join.
  std::jthread task([&, ctx = ctx] { connected = client->Connect(ctx); });

  // The socket is there once the connection is up.
  ASSERT_EQ((*peer)->NextCommand(5s), "version");
  ASSERT_TRUE(binding.Socket().WaitListening(5s));
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  ASSERT_TRUE(S_ISSOCK(st.st_mode));
  // st_mode also carries the file type, so the mask leaves just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    auto tool = testsupport::LineSocket::DialUnix(path);
    // The prompt has no line ending, so the test reads its exact 15 characters; Line would wait
    // for a newline.
    EXPECT_EQ(tool.Read(15), "ENTER PASSWORD:");
    tool.Send("pw\r\n");
    EXPECT_EQ(tool.Line(), "SUCCESS: password is correct");
    EXPECT_EQ(tool.Line(), ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info");

    tool.Send("status\r\n");
    EXPECT_EQ(tool.Line(), "TITLE\tOpenVPN 2.6.14");
    EXPECT_EQ(tool.Line(), "END");
    tool.Send("client-kill 7 HALT\r\n");
    EXPECT_EQ(tool.Line(), "ERROR: client-kill command failed");  // an answer, not a failure
    // Refused by the socket itself. The command list read from the peer below has no client-deny
    // in it.
    tool.Send("client-deny 7 1 \"no\"\r\n");
    EXPECT_EQ(tool.Line(), "ERROR: command not allowed");

    // The daemon releases a hold itself; other notifications reach the tool.
    ASSERT_TRUE((*peer)->Send(">HOLD:Waiting for hold release:0\r\n"));
    // Sent after the hold, so reading this line next proves that the hold notification was not
    // passed on.
    ASSERT_TRUE((*peer)->Send(">LOG:1797317620,I,hello\r\n"));
    EXPECT_EQ(tool.Line(), ">LOG:1797317620,I,hello");
    // The tool gets an empty line after the notification.
    EXPECT_EQ(tool.Line(), "");

    tool.Send("quit\r\n");
    EXPECT_TRUE(tool.Closed());
  }
  // In order after "version": the relayed commands, then the daemon's own
  // release of the hold.
  EXPECT_EQ((*peer)->NextCommand(5s), "status");
  EXPECT_EQ((*peer)->NextCommand(5s), "client-kill 7 HALT");
  EXPECT_EQ((*peer)->NextCommand(5s), "hold release");
  // Nothing more within 200 ms: neither client-deny nor quit reached the server.
  EXPECT_EQ((*peer)->NextCommand(200ms), std::nullopt);

  cancel();
  task.join();
  EXPECT_THAT(connected, IsOk());
  // A normal stop removes the socket file. symlink_status looks at the path itself and follows no
  // link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  fs::remove_all(dir);
}

// Against a server that answers as OpenVPN 2.7 does: its multi-line
// push-update answers never reach the command channel, where the second line
// would become the answer to the next command.
TEST(PassthroughBinding, OpenVPN27AnswersStayPaired) {
  auto peer = ManagementPeer::Start(ManagementPeer::OpenVPN27());
  ASSERT_THAT(peer, IsOk());
  std::string tmpl = (fs::temp_directory_path() / "passthrough-binding-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  const std::string path = dir + "/mgmt.sock";

  config::Config conf;
  conf.OpenVPN.Addr = *config::types::NewURL((*peer)->Address());
  conf.OpenVPN.CommandTimeout = 2s;
  conf.HTTP.BaseURL = *config::types::NewURL("https://vpn.example.com/");
  conf.OpenVPN.Passthrough.Enabled = true;
  conf.OpenVPN.Passthrough.Address = *config::types::NewURL("unix://" + path);

  auto client = Client::New(platform::log::Logger(), OptionsFromConfig(conf));
  PassthroughBinding binding(platform::log::Logger(), conf.OpenVPN.Passthrough, *client);
  client->SetPassThrough(&binding);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status connected;
  std::jthread task([&, ctx = ctx] { connected = client->Connect(ctx); });
  ASSERT_EQ((*peer)->NextCommand(5s), "version");
  ASSERT_TRUE(binding.Socket().WaitListening(5s));
  {
    auto tool = testsupport::LineSocket::DialUnix(path);
    // No password is configured, so the greeting comes first, without a prompt.
    EXPECT_EQ(tool.Line(), ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info");
    // Each refused command gets exactly one line, so the tool's own count of answers stays right
    // too.
    for (const char* command : {"push-update-broad \"route 10.9.0.0 255.255.0.0\"",
                                "push-update-cid 0 \"route 10.9.0.0 255.255.0.0\"", "version 3"}) {
      SCOPED_TRACE(command);
      tool.Send(std::string(command) + "\r\n");
      EXPECT_EQ(tool.Line(), "ERROR: command not allowed");
    }
    tool.Send("status 3\r\n");
    // Were an answer line left over from the refused commands, it would show up here in place of
    // the status title.
    EXPECT_EQ(tool.Line(), "TITLE\tOpenVPN 2.7.6");
    EXPECT_THAT(tool.ReadUntil("END"), ::testing::EndsWith("END\n"));
    tool.Send("quit\r\n");
    EXPECT_TRUE(tool.Closed());
  }
  // The first command after "version" is the status request, so none of the three refused commands
  // was relayed.
  EXPECT_EQ((*peer)->NextCommand(5s), "status 3");
  EXPECT_EQ((*peer)->NextCommand(200ms), std::nullopt);
  // The refusals and the relayed status leave the management connection up.
  EXPECT_TRUE(client->Ready());

  cancel();
  task.join();
  EXPECT_THAT(connected, IsOk());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace lantora::openvpn
