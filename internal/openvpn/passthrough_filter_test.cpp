#include "internal/openvpn/passthrough_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lantora::openvpn {
namespace {

using Action = PassthroughDecision::Action;
using ::testing::ElementsAreArray;

// Lines as a tool sends them (surrounding white space already removed), and
// what becomes of them. The refused forms each ran as a client authentication
// command, or broke the pairing of answers, on OpenVPN 2.6.14.
TEST(DecidePassthroughLine, Table) {
  const std::string filler(1025, 'A');
  struct Case {
    std::string line;
    Action action;
    std::vector<std::string> commands;
  } cases[] = {
      // OpenVPN drops control bytes before it parses the line.
      {"client\t-deny 1 2 x", Action::Refuse, {}},
      {std::string("cli\x01"
                   "ent-auth-nt 1 2"),
       Action::Refuse,
       {}},
      {"client-auth-nt\x7f 1 2", Action::Refuse, {}},
      {std::string("pid\0", 4), Action::Refuse, {}},
      {"pid\rx", Action::Refuse, {}},
      // Quotes and escapes around the command word disappear.
      {"\"client-auth-nt\" 1 2", Action::Refuse, {}},
      {"'client-deny' 1 2 x", Action::Refuse, {}},
      {"\"pid\"", Action::Refuse, {}},
      {"\\client-deny 1 2 x", Action::Refuse, {}},
      {"client-\\deny 1 2 x", Action::Refuse, {}},
      // Only the tail of a line of 1,024 bytes or more runs.
      {filler + "client-auth-nt 1 2", Action::Refuse, {}},
      {"echo" + std::string(1017, ' ') + "all", Action::Refuse, {}},
      {"echo" + std::string(1016, ' ') + "all", Action::Relay, {"echo" + std::string(1016, ' ') + "all"}},
      // Reserved words in any letter case.
      {"client-deny 1 2 \"no\"", Action::Refuse, {}},
      {"CLIENT-AUTH-NT 1 2", Action::Refuse, {}},
      {"client-pending-auth 1 2 WEB_AUTH::x 60", Action::Refuse, {}},
      {"test 5", Action::Refuse, {}},
      // Answered by nothing, by notification-like lines, or by taking the
      // following lines as input.
      {"# just a note", Action::Refuse, {}},
      {"; just a note", Action::Refuse, {}},
      {"version 3", Action::Refuse, {}},
      {"pkcs11-id-get 0", Action::Refuse, {}},
      {"remote-entry-get all", Action::Refuse, {}},
      {"pk-sig", Action::Refuse, {}},
      // OpenVPN 2.7 answers these with two or three lines.
      {"push-update-broad \"route 10.9.0.0 255.255.0.0\"", Action::Refuse, {}},
      {"Push-Update-Cid 3 \"route 10.9.0.0 255.255.0.0\"", Action::Refuse, {}},
      // Two answers: sent as the two commands OpenVPN runs, in its order.
      {"log on all", Action::Relay, {"log on", "log all"}},
      {"state  on   all extra", Action::Relay, {"state on", "state all"}},
      {"echo all on", Action::Relay, {"echo all", "echo on"}},
      {"log on \"all\"", Action::Refuse, {}},
      {"log on", Action::Relay, {"log on"}},
      // Local: the daemon's session and its hold stay the daemon's.
      {"exit", Action::Close, {}},
      {"exit now", Action::Close, {}},
      {"quit 1", Action::Close, {}},
      {"\"exit\"", Action::Refuse, {}},
      {"hold", Action::Hold, {}},
      {"hold release", Action::Hold, {}},
      {"hold   release now", Action::Hold, {}},
      {"hold on", Action::Refuse, {}},
      // Relayed as written: OpenVPN compares command words exactly and reads
      // quotes inside a word as part of it.
      {"status 3", Action::Relay, {"status 3"}},
      {"  version", Action::Relay, {"version"}},
      {"client-kill 7 HALT", Action::Relay, {"client-kill 7 HALT"}},
      {"EXIT", Action::Relay, {"EXIT"}},
      {"cli\"ent-deny 1 2", Action::Relay, {"cli\"ent-deny 1 2"}},
      {"kill \"some one\"", Action::Relay, {"kill \"some one\""}},
      {"client\xc3\xa9-deny 1 2", Action::Relay, {"client\xc3\xa9-deny 1 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line.substr(0, 80)));
    auto d = DecidePassthroughLine(c.line);
    EXPECT_EQ(d.action, c.action);
    EXPECT_THAT(d.commands, ElementsAreArray(c.commands));
    if (d.action == Action::Refuse) {
      EXPECT_FALSE(d.why.empty());
    }
  }
}

TEST(ManagementLineIntact, LengthAndControlBytes) {
  EXPECT_TRUE(ManagementLineIntact(std::string(1023, 'x')));
  EXPECT_FALSE(ManagementLineIntact(std::string(1024, 'x')));
  EXPECT_FALSE(ManagementLineIntact("push \"route\t10.0.0.0\""));
  EXPECT_TRUE(ManagementLineIntact("override-username \"J\xc3\xb6rg\""));
}

}  // namespace
}  // namespace lantora::openvpn
