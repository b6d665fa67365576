/*
 * Checks that encoding followed by decoding gives back equal entries, and that text altered in one
 * place from a valid encoding is refused with a message that names what is wrong.
 */
#include "internal/sessionregistry/codec.h"

#include <gtest/gtest.h>

#include "test/support/matchers/matchers.h"

namespace lantora::sessionregistry {
namespace {

using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(Codec, RoundTripsConnectedAndDormantEntries) {
  Saved connected{Entry{Clock::time_point(1767225600s), Identity{"https://idp", "alice", "sid-1", "a@x"}, "ovpn-1",
                        "alice", 7, true},
                  {}};
  // The quote and the newline in the username have to be escaped in the JSON to survive the round
  // trip.
  Saved dormant{
      Entry{Clock::time_point(1767225600s), Identity{"https://idp", "bob", "", ""}, "ovpn-2", "b\"ob\n", 0, false},
      Clock::time_point(1767229200s)};
  std::vector<Saved> all{connected, dormant};
  auto got = DecodeSavedList(EncodeSavedList(all));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, all);
  EXPECT_EQ(DecodeSaved(EncodeSaved(dormant)).value(), dormant);
}

TEST(Codec, RefusesWhatItDidNotWrite) {
  std::string good = EncodeSaved(Saved{Entry{{}, {}, "s", "u", 3, true}, {}});
  // from must occur in good: otherwise find returns npos and std::string::replace throws.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The renamed member keeps the count at ten, so it passes the size check and fails at the lookup
  // of user. The case with connected set to false still carries client ID 3, which a dormant entry
  // may not have.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "parse saved sessions"},
      {"[]", "not a JSON object"},
      {good.substr(0, good.size() - 1), "parse saved sessions"},
      {replace("\"cid\":3", "\"cid\":-3"), "cid is not an unsigned integer"},
      {replace("\"user\":\"u\"", "\"user\":1"), "user is not a string"},
      {replace("\"user\":\"u\"", "\"other\":\"u\""), "user is not a string"},
      {replace("\"expires\":0", "\"expires\":5"), "a connected saved session has an expiry"},
      {replace("\"connected\":true", "\"connected\":false"), "a dormant saved session needs"},
      {replace("}", ",\"x\":1}"), "has 11 members"},
  };
  for (const auto& c : cases) EXPECT_THAT(DecodeSaved(c.text), HasErrorText(HasSubstr(c.want))) << c.text;
  EXPECT_THAT(DecodeSavedList("[" + good + ",1]"), HasErrorText(HasSubstr("saved session 1: ")));
}

}  // namespace
}  // namespace lantora::sessionregistry
