#include <gtest/gtest.h>

#include "internal/daemon/daemon.h"
#include "test/support/matchers/matchers.h"

namespace lantora::daemon {
namespace {

using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The registry's part of the records file: what one process saves, the next
// one puts back into its registry and hands to its first run for the
// comparison with OpenVPN's client list.
TEST(RegistryFileSection, SavesAndRestoresTheSessions) {
  auto before = std::make_shared<sessionregistry::Registry>();
  const auto now = std::chrono::system_clock::now();
  before->Add({now, {"https://idp", "alice", "sid-1", "a@x"}, "ovpn-1", "alice", 3, true});
  before->Add({now, {"https://idp", "bob", "", ""}, "ovpn-2", "bob", 4, true});
  before->Disconnect(4, 1h);
  const std::string saved = RegistryFileSection(before, nullptr).save();

  auto after = std::make_shared<sessionregistry::Registry>();
  auto carry = std::make_shared<ManagementCarry>();
  ASSERT_THAT(RegistryFileSection(after, carry).restore(saved), IsOk());
  EXPECT_EQ(after->Snapshot(), before->Snapshot());
  auto restored = carry->TakeRestored();
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_GE(restored[0].written, std::chrono::floor<std::chrono::seconds>(now));
  EXPECT_TRUE(carry->TakeRestored().empty());

  EXPECT_THAT(RegistryFileSection(after, carry).restore("not a section"), HasErrorText(HasSubstr("time of writing")));
}

}  // namespace
}  // namespace lantora::daemon
