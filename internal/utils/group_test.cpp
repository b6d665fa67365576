/*
 * Checks that group text resolves to an id both as a number and as a name, using the process's own
 * effective group as a known entry, and that each kind of bad input gives its own error text.
 */
#include "internal/utils/group.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "test/support/matchers/matchers.h"

namespace lantora::utils {
namespace {

using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;

TEST(LookupGroup, NumbersAndNames) {
  const gid_t own = getegid();
  const struct group* entry = getgrgid(own);
  // The test relies on the running group having an entry in the group database.
  ASSERT_NE(entry, nullptr);

  auto byNumber = LookupGroup(std::to_string(own));
  ASSERT_THAT(byNumber, IsOk());
  EXPECT_EQ(*byNumber, own);

  auto byName = LookupGroup(entry->gr_name);
  ASSERT_THAT(byName, IsOk());
  EXPECT_EQ(*byName, own);

  // A number without an entry is still taken as is.
  auto unknownNumber = LookupGroup("4000000");
  ASSERT_THAT(unknownNumber, IsOk());
  EXPECT_EQ(*unknownNumber, 4000000u);
}

TEST(LookupGroup, Errors) {
  struct Case {
    std::string group;
    std::string text;
  } cases[] = {
      {"no-such-group-here", "error lookup group: group: unknown group no-such-group-here"},
      {"12a", "error lookup group: group: unknown group 12a"},
      {"99999999999999999999", "error convert group id: group id 99999999999999999999 out of range"},
  };
  for (const auto& c : cases) {
    auto gid = LookupGroup(c.group);
    EXPECT_THAT(gid, HasErrorText(c.text)) << c.group;
  }
}

}  // namespace
}  // namespace lantora::utils
