/*
 * These tests drive the client against a scripted management peer and compare the exact commands
 * it receives, along with errors, metrics and log text. A harness joins a temporary configuration
 * directory, the peer and a running client, and each case adjusts the configuration before the
 * client starts. Answers have to be registered with the peer before the call that triggers them,
 * and commands are then read back in the order they were sent. A short wait that yields no command
 * shows that a refused login sent nothing more.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/openvpn/client.h"
#include "internal/openvpn/testing_test.h"
#include "test/support/matchers/matchers.h"

namespace lantora::openvpn {
namespace {

using namespace testing;
using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A client-configuration directory in a fresh temporary folder.
class CCD {
 public:
  CCD() {
    // mkdtemp writes the generated name over the X characters, so it needs a writable buffer that
    // outlives the call, not a temporary string.
    std::string tmpl = (fs::temp_directory_path() / "ccd.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~CCD() { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& content) {
    // Creating the parent first lets a name such as "team/dev.conf" work without a separate step.
    fs::create_directories((fs::path(dir_) / name).parent_path());
    // Binary mode keeps the bytes as given, so the CR LF cases reach the reader unchanged.
    std::ofstream(fs::path(dir_) / name, std::ios::binary) << content;
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

// The order of the members matters: they are destroyed in reverse, so the running client goes
// first, while its peer and its configuration directory still exist.
struct AcceptHarness {
  explicit AcceptHarness(std::function<void(config::Config&)> tweak = {}, ManagementPeer::Options peerOptions = {})
      : peer(StartPeer(std::move(peerOptions))), metrics(std::make_shared<FakeMetrics>()) {
    auto conf = TestConfig(peer->Address());
    // Set before the tweak runs, so a test can still replace the path.
    conf.OpenVPN.ClientConfig.Path = config::types::DirFS(ccd.Dir());
    if (tweak) tweak(conf);
    run = std::make_unique<Running>(conf, nullptr, metrics);
    EXPECT_TRUE(run->WaitReady());
    // The client sends this by itself on connecting. Taking it off here means the first Next() of
    // a test returns the first command the test caused.
    EXPECT_EQ(peer->NextCommand(1s), "version");
  }
  Status Accept(const std::string& username, std::vector<std::string> names, uint64_t cid = 1,
                int usernameDefined = 0) {
    // The key ID is fixed at 7, which is why the expected commands read "client-auth 1 7" for the
    // default CID of 1.
    return run->client->AcceptClient(run->ctx, run->logger, state::ClientIdentifier{"", "cn", cid, 7, usernameDefined},
                                     username, names);
  }
  // A timeout turns into a text that equals no command, so the comparison fails with a readable
  // message.
  std::string Next() { return peer->NextCommand(2s).value_or("<none>"); }

  CCD ccd;
  std::unique_ptr<ManagementPeer> peer;
  std::shared_ptr<FakeMetrics> metrics;
  std::unique_ptr<Running> run;
};

// With user validation off and unique users not enforced, ApplyUsernameConfig returns the lines
// untouched, leaving only file content in the command.
void ConfigOnly(config::Config& c) {
  c.OpenVPN.ClientConfig.Enabled = true;
  c.OAuth2.Refresh.ValidateUser = false;  // no username directive
}

TEST(AcceptClient, ClientConfigFiles) {
  struct Case {
    std::string name;
    std::function<void(config::Config&)> tweak;
    std::vector<std::string> names;
    std::string want;  // the command sent; empty: none, and the accept fails
    std::string wantErr = "";
  } cases[] = {
      {"DEFAULT with trailing empty lines",
       ConfigOnly,
       {},
       "client-auth 1 7\r\npush \"route 10.0.0.0 255.0.0.0\"\r\nEND"},
      {"merge without repeats",
       ConfigOnly,
       {"a", "a", "b"},
       "client-auth 1 7\r\niroute 10.1.0.0 255.255.0.0\r\npush \"dhcp-option DNS 10.0.0.53\"\r\npush \"route "
       "10.2.0.0 255.255.0.0\"\r\nEND"},
      {"subdirectory", ConfigOnly, {"team/dev"}, "client-auth 1 7\r\npush \"route 10.9.0.0 255.255.0.0\"\r\nEND"},
      {"user selector takes the first",
       [](config::Config& c) {
         // Both files exist, but only b.conf may be read: the iroute line of a.conf must not show
         // up in the command.
         ConfigOnly(c);
         c.OpenVPN.ClientConfig.Strategy = config::types::OpenVPNConfigStrategy::UserSelector;
       },
       {"b", "a"},
       "client-auth 1 7\r\npush \"dhcp-option DNS 10.0.0.53\"\r\npush \"route 10.2.0.0 255.255.0.0\"\r\nEND"},
      {"missing file ignored", ConfigOnly, {"nope"}, "client-auth-nt 1 7"},
      {"missing file refused",
       [](config::Config& c) {
         ConfigOnly(c);
         c.OpenVPN.ClientConfig.IgnoreNotFound = false;
       },
       {"nope"},
       "",
       "read client config \"nope\": "},
      {"parent path", ConfigOnly, {"../etc/passwd"}, "", "invalid client config path \"../etc/passwd.conf\""},
      {"absolute path", ConfigOnly, {"/etc/passwd"}, "", "invalid client config path \"/etc/passwd.conf\""},
      {"dot element", ConfigOnly, {"team/./dev"}, "", "invalid client config path \"team/./dev.conf\""},
      {"disabled reads nothing",
       [](config::Config& c) { c.OAuth2.Refresh.ValidateUser = false; },
       {"a"},
       "client-auth-nt 1 7"},
      {"override username even without files",
       [](config::Config& c) { c.OpenVPN.OverrideUsername = true; },
       {},
       "client-auth 1 7\r\noverride-username \"al\\\"ice\"\r\nEND"},
      {"override username after the files",
       [](config::Config& c) {
         // User validation stays on here, unlike in ConfigOnly, so the override directive follows
         // the file lines.
         c.OpenVPN.ClientConfig.Enabled = true;
         c.OpenVPN.OverrideUsername = true;
       },
       {"b"},
       "client-auth 1 7\r\npush \"dhcp-option DNS 10.0.0.53\"\r\npush \"route 10.2.0.0 "
       "255.255.0.0\"\r\noverride-username \"al\\\"ice\"\r\nEND"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness for each case keeps files, metrics and queued commands from leaking into the
    // next one.
    AcceptHarness h(c.tweak);
    // Trailing blank lines in both newline styles must disappear, leaving one directive.
    h.ccd.Write("DEFAULT.conf", "push \"route 10.0.0.0 255.0.0.0\"\r\n\r\n\n");
    h.ccd.Write("a.conf", "iroute 10.1.0.0 255.255.0.0\npush \"dhcp-option DNS 10.0.0.53\"\n");
    // The first line repeats one from a.conf, to exercise the merge. The second has spaces on both
    // sides, which must be gone from the command.
    h.ccd.Write("b.conf", "push \"dhcp-option DNS 10.0.0.53\"\n  push \"route 10.2.0.0 255.255.0.0\"  \n");
    h.ccd.Write("team/dev.conf", "push \"route 10.9.0.0 255.255.0.0\"");
    h.ccd.Write("passwd.conf", "secret");
    // The quote inside the name checks the escaping: the directive must carry it as \" and so stay
    // one argument.
    auto st = h.Accept("al\"ice", c.names);
    if (c.want.empty()) {
      ASSERT_FALSE(st);
      EXPECT_THAT(st, HasErrorText(HasSubstr(c.wantErr)));
      // The second argument is what ReasonOf returns for an error without a reason. It differs
      // from the expected value, so the check passes only if the error itself carries the reason.
      EXPECT_EQ(ReasonOf(st.error(), Reason::AcceptFailed), Reason::ClientConfigNotFound);
      EXPECT_EQ(h.peer->NextCommand(100ms), std::nullopt);
      continue;
    }
    ASSERT_THAT(st, IsOk());
    EXPECT_EQ(h.Next(), c.want);
    EXPECT_TRUE(h.metrics->Has("command:client-auth") || h.metrics->Has("command:client-auth-nt"));
    EXPECT_TRUE(h.metrics->Has("accepted"));
  }
}

// No line of the client-auth block may reach 1,024 bytes: OpenVPN would run
// only its tail. A long identity-provider username is refused, not cut.
TEST(AcceptClient, LinesTooLongForOpenVPNAreRefused) {
  struct Case {
    std::string name;
    std::function<void(config::Config&)> tweak;
    std::string username;
    std::string file;
    std::string wantErr;  // empty: accepted
  } cases[] = {
      {"username at the limit", [](config::Config& c) { c.OpenVPN.OverrideUsername = true; },
       std::string(1023 - std::string("override-username \"\"").size(), 'u'), "", ""},
      {"username one byte over", [](config::Config& c) { c.OpenVPN.OverrideUsername = true; },
       std::string(1024 - std::string("override-username \"\"").size(), 'u'), "",
       "client configuration line 1 is 1024 bytes long; OpenVPN reads at most 1023 bytes per line"},
      {"client configuration line", ConfigOnly, "alice",
       "push \"route 10.0.0.0 255.0.0.0\"\npush \"setenv x " + std::string(1100, 'x') + "\"\n",
       "client configuration line 2 is 1116 bytes long; OpenVPN reads at most 1023 bytes per line"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AcceptHarness h(c.tweak);
    if (!c.file.empty()) h.ccd.Write("DEFAULT.conf", c.file);
    auto st = h.Accept(c.username, {});
    if (c.wantErr.empty()) {
      ASSERT_THAT(st, IsOk());
      // The prefix is enough here, because the point is that a line at the limit is sent at all.
      EXPECT_TRUE(h.Next().starts_with("client-auth 1 7\r\n"));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_THAT(st, HasErrorText(c.wantErr));
    EXPECT_EQ(ReasonOf(st.error(), Reason::AcceptFailed), Reason::InvalidClientConfig);
    // The length is checked while the block is being built, so not even its first line may have
    // been sent.
    EXPECT_EQ(h.peer->NextCommand(100ms), std::nullopt);
    EXPECT_FALSE(h.metrics->Has("accepted"));
  }
}

// Three outcomes of one setting: a real name is encoded, an empty one is replaced by the encoded
// word "username", and a client that supplied its own name gets no directive, which leaves the
// short client-auth-nt.
TEST(AcceptClient, AuthTokenUser) {
  AcceptHarness h;  // validate-user and auth-token-user are on by default
  ASSERT_TRUE(h.Accept("alice", {}));
  EXPECT_EQ(h.Next(), "client-auth 1 7\r\npush \"auth-token-user YWxpY2U=\"\r\nEND");
  ASSERT_TRUE(h.Accept("", {}));
  EXPECT_EQ(h.Next(), "client-auth 1 7\r\npush \"auth-token-user dXNlcm5hbWU=\"\r\nEND");
  // A client that sent its own username keeps it.
  ASSERT_TRUE(h.Accept("alice", {}, 1, 1));
  EXPECT_EQ(h.Next(), "client-auth-nt 1 7");
}

// User validation is off so that the short command is used, the one the scripted error answers.
TEST(AcceptClient, ErrorAnswerFailsAccept) {
  AcceptHarness h([](config::Config& c) { c.OAuth2.Refresh.ValidateUser = false; });
  h.peer->Answer("client-auth-nt", "ERROR: client-auth command failed");
  auto st = h.Accept("alice", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrErrorResponse()));
  // Unlike a configuration failure, a rejected command carries no reason of its own, so the
  // fallback comes back.
  EXPECT_EQ(ReasonOf(st.error(), Reason::AcceptFailed), Reason::AcceptFailed);
  EXPECT_FALSE(h.metrics->Has("accepted"));
}

// The tabs match the format that "status 3" asks for. Rows are read against the column names given
// here, so ClientRow must keep the same order.
const std::string kStatusHeader =
    "TITLE\tOpenVPN 2.6.14\r\nTIME\t2026-12-15 06:53:44\t1797317624\r\n"
    "HEADER\tCLIENT_LIST\tCommon Name\tReal Address\tVirtual Address\tVirtual IPv6 Address\tBytes Received\tBytes "
    "Sent\tConnected Since\tConnected Since (time_t)\tUsername\tClient ID\tPeer ID\tData Channel Cipher\r\n";

std::string ClientRow(const std::string& user, const std::string& cid) {
  return "CLIENT_LIST\tc\t127.0.0.1:1\t10.8.0.2\t\t1\t2\t2026-12-15 06:53:40\t1797317620\t" + user + "\t" + cid +
         "\t0\tAES-256-GCM\r\n";
}

// An empty subject leaves the whole identity empty, as for a login without OIDC, so such an entry
// can be matched only by username.
sessionregistry::Entry Admitted(uint64_t cid, std::string username, std::string subject) {
  sessionregistry::Entry e;
  e.CID = cid;
  e.Username = std::move(username);
  if (!subject.empty()) e.Identity = {"https://idp", std::move(subject), "", ""};
  return e;
}

TEST(AcceptClient, UniqueUser) {
  // Turning validation off is not enough here: enforcing unique users also lets username
  // directives through. AuthTokenUser is therefore off too, which keeps the final command a plain
  // client-auth-nt.
  auto unique = [](config::Config& c) {
    c.OpenVPN.EnforceUniqueUser = true;
    c.OAuth2.Refresh.ValidateUser = false;
    c.OpenVPN.AuthTokenUser = false;
  };
  struct UniqueHarness : AcceptHarness {
    UniqueHarness(std::function<void(config::Config&)> tweak, ManagementPeer::Options peerOptions = {})
        : AcceptHarness(std::move(tweak), std::move(peerOptions)) {
      // The registry already exists at this point, since member initialisers run before the
      // constructor's body. The test keeps its own reference to it, to add entries and to look at
      // them afterwards.
      run->client->SetSessionRegistry(sessions);
    }
    Status Accept(uint64_t cid, const std::string& username, const std::string& subject) {
      return run->client->AcceptClient(run->ctx, run->logger, state::ClientIdentifier{"", "cn", cid, 7, 0}, username,
                                       {}, sessionregistry::Identity{"https://idp", subject, "", ""});
    }
    std::shared_ptr<sessionregistry::Registry> sessions = std::make_shared<sessionregistry::Registry>();
  };
  {
    SCOPED_TRACE("the sessions this daemon admitted for the subject or the username end first");
    UniqueHarness h(unique);
    // Sessions 4 and 9 match by subject and 6 by username. Session 5 belongs to bob and must
    // survive although its client typed "alice", and 8 is skipped because OpenVPN no longer lists
    // it.
    h.sessions->Add(Admitted(4, "alice", "sub-alice"));
    h.sessions->Add(Admitted(5, "bob", "sub-bob"));
    h.sessions->Add(Admitted(9, "alice.old", "sub-alice"));  // same subject, another username
    h.sessions->Add(Admitted(6, "alice", ""));               // no OIDC identity (bypass)
    h.sessions->Add(Admitted(8, "alice", "sub-alice"));      // no longer listed by OpenVPN
    // OpenVPN's Username column is what each client typed, or UNDEF: it
    // decides nothing. 3 is still pending; 1 is the client being accepted.
    h.peer->Answer("status 3", kStatusHeader + ClientRow("UNDEF", "4") + ClientRow("alice", "5") +
                                   ClientRow("UNDEF", "9") + ClientRow("x", "6") + ClientRow("alice", "3") +
                                   ClientRow("UNDEF", "1") + "END");
    h.peer->Answer("client-kill 9", "ERROR: client-kill command failed");  // already gone
    ASSERT_THAT(h.Accept(1, "alice", "sub-alice"), IsOk());
    EXPECT_EQ(h.Next(), "status 3");
    EXPECT_EQ(h.Next(), "client-kill 4 HALT");
    EXPECT_EQ(h.Next(), "client-kill 9 HALT");
    // Reaching this kill shows that the error answer for 9 was taken as success and did not end
    // the loop.
    EXPECT_EQ(h.Next(), "client-kill 6 HALT");
    EXPECT_EQ(h.Next(), "client-auth-nt 1 7");
    EXPECT_THAT(h.run->Log(),
                HasSubstr(R"("existing_cid":9,"existing_username":"alice.old","existing_ip":"127.0.0.1")"));
  }
  {
    SCOPED_TRACE("an admitted session is known to the next acceptance at once");
    UniqueHarness h(unique);
    // The test adds nothing to the registry itself, so the kill expected below can only come from
    // the entry this acceptance made.
    ASSERT_THAT(h.Accept(1, "alice", "sub-alice"), IsOk());
    EXPECT_EQ(h.Next(), "status 3");
    EXPECT_EQ(h.Next(), "client-auth-nt 1 7");
    // Both sessions are listed, but 2 is the one being accepted, so only 1 may be ended.
    h.peer->Answer("status 3", kStatusHeader + ClientRow("UNDEF", "1") + ClientRow("UNDEF", "2") + "END");
    ASSERT_THAT(h.Accept(2, "alice", "sub-alice"), IsOk());
    EXPECT_EQ(h.Next(), "status 3");
    EXPECT_EQ(h.Next(), "client-kill 1 HALT");
    EXPECT_EQ(h.Next(), "client-auth-nt 2 7");
  }
  {
    SCOPED_TRACE("OpenVPN 2.7 names the protocol before the address");
    UniqueHarness h(unique, ManagementPeer::OpenVPN27());
    h.sessions->Add(Admitted(4, "alice", "sub-alice"));
    const std::string status = ManagementPeer::OpenVPN27().status;
    // The canned status is cut before its closing section, so that a client row and a new END can
    // be appended with the 2.7 header kept.
    h.peer->Answer("status 3", status.substr(0, status.find("GLOBAL_STATS")) +
                                   ManagementPeer::StatusRow(true, "laptop", "192.0.2.7:35417", "UNDEF", 4) + "END");
    ASSERT_THAT(h.Accept(1, "alice", "sub-alice"), IsOk());
    EXPECT_EQ(h.Next(), "status 3");
    EXPECT_EQ(h.Next(), "client-kill 4 HALT");
    EXPECT_EQ(h.Next(), "client-auth-nt 1 7");
    // Neither the protocol in front nor the port behind may end up in the logged address.
    EXPECT_THAT(h.run->Log(), HasSubstr(R"("existing_ip":"192.0.2.7")"));
  }
  {
    SCOPED_TRACE("a failed kill stops the acceptance");
    UniqueHarness h(unique);
    // Two sessions match, so a loop that carried on after the first failure would show itself by a
    // kill for 6.
    h.sessions->Add(Admitted(4, "alice", ""));
    h.sessions->Add(Admitted(6, "alice", ""));
    h.peer->Answer("status 3", kStatusHeader + ClientRow("alice", "4") + ClientRow("alice", "6") + "END");
    h.peer->Answer("client-kill 4", "ERROR: unknown client");
    // The issuer is set but the subject is empty, which switches off matching by subject; the
    // sessions are found by username.
    auto st = h.Accept(1, "alice", "");
    EXPECT_THAT(st, HasErrorText("terminate OpenVPN client 4: command error \"client-kill 4 HALT\": ERROR: "
                                 "unknown client"));
    EXPECT_EQ(h.Next(), "status 3");
    EXPECT_EQ(h.Next(), "client-kill 4 HALT");
    // Neither the second kill nor a client-auth may follow the failed one.
    EXPECT_EQ(h.peer->NextCommand(100ms), std::nullopt);
    // The early return comes before the registration, so the refused client must not appear as a
    // connected session.
    EXPECT_EQ(h.sessions->Connected(std::vector<uint64_t>{1}).size(), 0u);
  }
  {
    SCOPED_TRACE("status without Client ID column");
    UniqueHarness h(unique);
    // Without the Client ID column no session could be named in a kill, so parsing has to fail
    // instead of reporting an empty list.
    h.peer->Answer("status 3", "HEADER\tCLIENT_LIST\tCommon Name\tUsername\r\nEND");
    auto st = h.Accept(1, "alice", "");
    EXPECT_THAT(st, HasErrorText("parse OpenVPN status: client list header is missing Client ID"));
  }
  {
    SCOPED_TRACE("empty username");
    UniqueHarness h(unique);
    auto st = h.Accept(1, "", "");
    EXPECT_THAT(st, HasErrorText("cannot enforce a single active session: username is empty"));
    // The name is checked first, so not even the status query goes out.
    EXPECT_EQ(h.peer->NextCommand(100ms), std::nullopt);
  }
}

TEST(DenyAndKill, Commands) {
  AcceptHarness h;
  h.run->client->DenyClient(h.run->ctx, h.run->logger, state::ClientIdentifier{"", "cn", 3, 4, 0},
                            Reason::ReauthDisabled);
  // The first text is the reason for the server's log, the second is what the VPN user gets to
  // see.
  EXPECT_EQ(h.Next(),
            "client-deny 3 4 \"client re-authentication not enabled\" \"re-authentication is not enabled, please "
            "reconnect\"");
  // The metric is labelled with the server's text, not the client's.
  EXPECT_TRUE(h.metrics->Has("denied:client re-authentication not enabled"));
  // Out-of-range values deny like the unspecified reason.
  h.run->client->DenyClient(h.run->ctx, h.run->logger, state::ClientIdentifier{"", "cn", 3, 5, 0},
                            static_cast<Reason>(200));
  EXPECT_EQ(h.Next(),
            "client-deny 3 5 \"internal error\" \"the login service failed, please contact your administrator\"");

  // The trailing spaces must not prevent the answer from being recognised as a session already
  // gone.
  h.peer->Answer("client-kill 8", "ERROR: client-kill command failed  ");
  EXPECT_TRUE(h.run->client->KillClient(h.run->ctx, h.run->logger, 8));
  EXPECT_TRUE(h.run->client->KillClient(h.run->ctx, h.run->logger, 2));
  // This begins like the harmless answer but goes on, so it must be reported; a comparison by
  // prefix would wrongly accept it.
  h.peer->Answer("client-kill 9", "ERROR: client-kill command failed: other");
  auto st = h.run->client->KillClient(h.run->ctx, h.run->logger, 9);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrErrorResponse()));
}

}  // namespace
}  // namespace lantora::openvpn
