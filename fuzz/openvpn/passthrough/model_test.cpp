#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fuzz/openvpn/passthrough/model.h"

namespace lantora::fuzz {
namespace {

// The model against what OpenVPN 2.6.14 did with the same bytes (each sent
// alone to a fresh connection of its management interface).
TEST(ManagementInputModel, ReadsLinesAsOpenVPNDid) {
  struct Case {
    std::string bytes;
    std::string word;  // the command run; "" for none
    int answers;
  } cases[] = {
      {"client-auth-nt 99 1\n", "client-auth-nt", 1},
      {"CLIENT-DENY 99 1 x\n", "CLIENT-DENY", 1},  // answered "unknown command"
      {"\"client-deny\" 99 1 x\n", "client-deny", 1},
      {"'client-deny' 99 1 x\n", "client-deny", 1},
      {"cli\x01"
       "ent-deny 99 1 x\n",
       "client-deny", 1},
      {"client\t-deny 99 1 x\n", "client-deny", 1},
      {"client\x7f-deny 99 1 x\n", "client-deny", 1},
      {"client\xc3-deny 99 1 x\n", "client\xc3-deny", 1},
      {"\\client-deny 99 1 x\n", "", 1},  // "Bad backslash" error
      {"client-\\deny 99 1\n", "", 1},
      {"\"unterminated\n", "", 1},
      {"a\\\n", "", 1},
      {"# foo\n", "", 0},
      {"; foo\n", "", 0},
      {"log on all\n", "log", 2},
      {"log off all x\n", "log", 2},
      {"log 0\n", "log", 1},
      {"state\n", "state", 1},
      {"version 5\n", "version", 0},
      {"version\n", "version", 1},
      {"echo" + std::string(1016, ' ') + "all\n", "echo", 1},
      {std::string(1025, 'A') + "client-deny 99 1 x\n", "client-deny", 1},
      {std::string(1024, 'A') + "client-deny 99 1 x\n", "lient-deny", 1},
      {std::string(2050, 'A') + "client-deny 99 1 x\n", "client-deny", 1},
      {std::string(2981, 'A') + "client-deny 99 1 x\n", "", 1},  // a parameter over 256 bytes
      {std::string(1020, 'A') + std::string(8, '\x01') + "BBB\n", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes.substr(0, 40)));
    ManagementInputModel model;
    auto ran = model.Feed(c.bytes);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_FALSE(model.Pending());
    EXPECT_EQ(ran[0].params.empty() ? "" : ran[0].params[0], c.word);
    EXPECT_EQ(ManagementInputModel::Answers(ran[0]), c.answers);
  }
  // A line of 1,024 bytes loses its LF and runs nothing; the next line is cut.
  ManagementInputModel model;
  EXPECT_TRUE(model.Feed("echo" + std::string(1017, ' ') + "all\n").empty());
  auto next = model.Feed(std::string(1023, 'A') + "client-deny 99 1 x\n");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].params.at(0), "ient-deny");
}

// Random lines built from the pieces that change how OpenVPN reads a line.
std::string RandomLine(std::mt19937_64& rng) {
  static const std::vector<std::string> kWords = {"client-auth", "client-auth-nt",
                                                  "client-deny", "client-pending-auth",
                                                  "test",        "exit",
                                                  "quit",        "hold",
                                                  "release",     "log",
                                                  "echo",        "state",
                                                  "on",          "all",
                                                  "version",     "pk-sig",
                                                  "certificate", "pkcs11-id-get",
                                                  "status",      "kill",
                                                  "1",           "2",
                                                  "CLIENT-DENY", "Exit",
                                                  "client",      "-auth",
                                                  "-nt",         "-deny"};
  static const std::vector<std::string> kPieces = {" ", "  ", "\t", "\"", "'", "\\", "#", ";", "\r", ","};
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::string line;
  if (pick(8) == 0) line.append(1000 + pick(60) + (pick(2) ? 1024 : 0), 'A');
  const size_t parts = 1 + pick(8);
  for (size_t i = 0; i < parts; ++i) {
    switch (pick(5)) {
      case 0:
      case 1:
        line += kWords[pick(kWords.size())];
        break;
      case 2:
        line += kPieces[pick(kPieces.size())];
        break;
      case 3:
        line += static_cast<char>(pick(4) == 0 ? 0x7f : pick(0x20));  // a control byte
        break;
      default: {
        // A word with a byte slipped in that OpenVPN drops.
        std::string w = kWords[pick(kWords.size())];
        w.insert(pick(w.size() + 1), 1, static_cast<char>(pick(2) ? 0x7f : 1 + pick(0x1f)));
        line += w;
      }
    }
  }
  // The pass-through reader splits lines at LF.
  std::erase(line, '\n');
  return line;
}

// No random line makes the filter relay a command that OpenVPN reads as
// another command, as a forbidden one, or answers other than once; and the
// lines are strong enough that relaying them unfiltered would have run
// forbidden commands many times over.
TEST(PassthroughFilter, NeverRelaysWhatOpenVPNRunsDifferently) {
  uint64_t seed = 20261215;
  if (const char* s = std::getenv("LANTORA_PROPERTY_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::mt19937_64 rng(seed);
  constexpr int kLines = 200000;
  int unfilteredForbidden = 0;
  for (int i = 0; i < kLines; ++i) {
    const std::string line = RandomLine(rng);
    if (auto violation = PassthroughViolation(line)) {
      FAIL() << *violation << " (seed " << seed << ", line " << testing::PrintToString(line) << ")";
    }
    ManagementInputModel raw;
    for (const auto& cmd : raw.Feed(line + "\n")) {
      if (ManagementInputModel::Forbidden(cmd)) ++unfilteredForbidden;
    }
  }
  EXPECT_GT(unfilteredForbidden, kLines / 20);
}

}  // namespace
}  // namespace lantora::fuzz
