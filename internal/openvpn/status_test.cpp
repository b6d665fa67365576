#include "internal/openvpn/status.h"

#include <gtest/gtest.h>

#include "test/support/matchers/matchers.h"

namespace lantora::openvpn {
namespace {

using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::StartsWith;

TEST(Status, ClientIDsByUsername) {
  const std::string header = "HEADER\tCLIENT_LIST\tCommon Name\tUsername\tClient ID\n";
  struct Case {
    std::string name;
    std::string status;
    std::vector<uint64_t> want;
    std::string wantErr;
  } cases[] = {
      {"matches, order, repeats and the excluded cid",
       "TITLE\tx\r\n" + header +
           "CLIENT_LIST\ta\talice\t3\r\nCLIENT_LIST\tb\tbob\t4\r\nCLIENT_LIST\ta\talice\t1\r\n"
           "CLIENT_LIST\ta\talice\t3\r\nCLIENT_LIST\ta\tAlice\t5\r\nCLIENT_LIST\ta\talice\t7\r\nEND\r\n",
       {3, 7},
       ""},
      {"no clients", header + "END\n", {}, ""},
      {"no header", "CLIENT_LIST\ta\talice\t3\n", {}, "client list header is missing Username or Client ID"},
      {"missing column", "HEADER\tCLIENT_LIST\tUsername\n", {}, "client list header is missing Username or Client ID"},
      {"short record", header + "CLIENT_LIST\ta\talice\n", {}, "client list record has 3 fields, expected at least 4"},
      {"bad client id", header + "CLIENT_LIST\ta\talice\t-3\n", {}, "parse client list client ID \"-3\": "},
      {"other user with a bad id is skipped", header + "CLIENT_LIST\ta\tbob\tx\n", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = StatusClientIDsByUsername(c.status, "alice", 1);
    if (c.wantErr.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_THAT(got, HasErrorText(StartsWith(c.wantErr)));
    }
  }
}

}  // namespace
}  // namespace lantora::openvpn
