#include "internal/oauth2/refresh_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/oauth2/cel.h"
#include "test/support/matchers/matchers.h"

namespace lantora::oauth2 {
namespace {

using ::lantora::testing::ErrorIs;
using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using sessionregistry::Identity;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::string_literals;

const std::string kProvider = "\0\0refresh-token:"s;
const std::string kInternal = "\0\0client-config:"s;

TEST(RefreshRecordTest, ProviderFormsByteForByte) {
  struct Case {
    const char* name;
    ProviderRefreshToken record;
    std::string want;
  };
  const Case cases[] = {
      {"bare token when nothing else is known", {{}, "rt-1", "", {}}, "rt-1"},
      {"nonce only", {{}, "rt", "n1", {}}, kProvider + R"({"refresh-token":"rt","nonce":"n1"})"},
      {"every member in order",
       {{"https://idp", "alice", "sid-1", "a@example.org"}, "rt", "n", {"vpn", "admin/x"}},
       kProvider + R"({"identity":{"iss":"https://idp","sub":"alice","sid":"sid-1","email":"a@example.org"},)"
                   R"("refresh-token":"rt","nonce":"n","client-config-names":["vpn","admin/x"]})"},
      {"empty identity members left out, names alone",
       {{"", "bob", "", ""}, "rt", "", {"p"}},
       kProvider + R"({"identity":{"sub":"bob"},"refresh-token":"rt","client-config-names":["p"]})"},
      {"escapes",
       {{}, "a\"b\\c<&>\n\x01\u2028é", "x", {}},
       kProvider + R"({"refresh-token":"a\"b\\c\u003c\u0026\u003e\n\u0001\u2028é","nonce":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = EncodeProviderRefreshToken(c.record);
    ASSERT_THAT(encoded, IsOk());
    EXPECT_EQ(*encoded, c.want);
    auto decoded = DecodeProviderRefreshToken(*encoded);
    ASSERT_THAT(decoded, IsOk());
    EXPECT_EQ(*decoded, c.record);
  }
}

TEST(RefreshRecordTest, InternalFormsByteForByte) {
  struct Case {
    const char* name;
    InternalRefreshToken record;
    std::string want;
  };
  const Case cases[] = {
      {"empty record is two NUL bytes", {}, "\0\0"s},
      {"username only", {{}, "alice", {}}, kInternal + R"({"username":"alice"})"},
      {"every member in order",
       {{"https://idp", "alice", "", "A@x"}, "alice", {"p1", "p2"}},
       kInternal + R"({"identity":{"iss":"https://idp","sub":"alice","email":"A@x"},"username":"alice",)"
                   R"("client-config-names":["p1","p2"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = EncodeInternalRefreshToken(c.record);
    ASSERT_THAT(encoded, IsOk());
    EXPECT_EQ(*encoded, c.want);
    auto decoded = DecodeInternalRefreshToken(*encoded);
    ASSERT_THAT(decoded, IsOk());
    EXPECT_EQ(*decoded, c.record);
  }
}

TEST(RefreshRecordTest, InvalidUTF8IsNotWritten) {
  EXPECT_THAT(EncodeProviderRefreshToken({{"", "", "", "bad\xff"}, "rt", "", {}}), HasErrorText(HasSubstr("UTF-8")));
  EXPECT_THAT(EncodeInternalRefreshToken({{}, "\xed\xa0\x80", {}}), HasErrorText(HasSubstr("UTF-8")));
}

TEST(RefreshRecordTest, ValuesWithoutTheProviderPrefixAreBareTokens) {
  // Older versions stored the bare token; values of the other form or cut
  // short of the prefix are taken whole as well.
  for (const std::string& value : {"plain-token"s, kInternal + R"({"username":"x"})", "\0\0refresh-tok"s, "\0\0"s}) {
    auto decoded = DecodeProviderRefreshToken(value);
    ASSERT_THAT(decoded, IsOk());
    EXPECT_EQ(*decoded, (ProviderRefreshToken{{}, value, "", {}}));
  }
}

TEST(RefreshRecordTest, ValuesWithoutTheInternalPrefixAreEmptyRecords) {
  for (const std::string& value : {"\0\0"s, ""s, "token"s, kProvider + R"({"refresh-token":"rt"})", "\0\0client"s}) {
    auto decoded = DecodeInternalRefreshToken(value);
    ASSERT_THAT(decoded, IsOk());
    EXPECT_EQ(*decoded, InternalRefreshToken{});
  }
}

TEST(RefreshRecordTest, BadProviderRecordsAreRefused) {
  struct Case {
    const char* name;
    std::string json;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"truncated", R"({"refresh-token":"rt","no)", "unable to parse provider refresh token: "},
      {"nothing after the prefix", "", "unable to parse provider refresh token: "},
      {"trailing data", R"({"refresh-token":"rt"}{})", "unable to parse provider refresh token: "},
      {"not an object", R"(["rt"])", "unable to parse provider refresh token: "},
      {"token of the wrong type", R"({"refresh-token":5})", "unable to parse provider refresh token: "},
      {"identity of the wrong type", R"({"identity":"x","refresh-token":"rt"})",
       "unable to parse provider refresh token: "},
      {"identity member of the wrong type", R"({"identity":{"sub":1},"refresh-token":"rt"})",
       "unable to parse provider refresh token: "},
      {"names not strings", R"({"refresh-token":"rt","client-config-names":[1]})",
       "unable to parse provider refresh token: "},
      {"invalid UTF-8", "{\"refresh-token\":\"\xc3\"}", "unable to parse provider refresh token: "},
      {"foreign JSON without a token", R"({"username":"alice","client-config-names":["a"]})",
       "provider refresh token is empty"},
      {"empty token", R"({"refresh-token":""})", "provider refresh token is empty"},
      {"null", "null", "provider refresh token is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(DecodeProviderRefreshToken(kProvider + c.json), HasErrorText(StartsWith(c.wantPrefix)));
  }
}

TEST(RefreshRecordTest, BadInternalRecordsAreRefused) {
  for (const std::string& json : {R"({"username":)"s, R"({"username":["a"]})"s, R"(17)"s, R"({"identity":[]})"s}) {
    SCOPED_TRACE(json);
    EXPECT_THAT(DecodeInternalRefreshToken(kInternal + json),
                HasErrorText(StartsWith("unable to parse internal refresh token: ")));
  }
}

TEST(RefreshRecordTest, UnsafeNamesAreRefusedOnRead) {
  // The names' own validation error comes back unchanged.
  for (const std::string& names : {R"([""])"s, R"(["../etc/x"])"s, R"(["a<b"])"s, R"(["ok","/abs"])"s}) {
    SCOPED_TRACE(names);
    auto provider =
        DecodeProviderRefreshToken(kProvider + R"({"refresh-token":"rt","client-config-names":)" + names + "}");
    EXPECT_THAT(provider, ErrorIs(ErrInvalidClaimType()));
    EXPECT_THAT(provider, HasErrorText(::testing::Not(HasSubstr("unable to parse"))));
    EXPECT_THAT(DecodeInternalRefreshToken(kInternal + R"({"client-config-names":)" + names + "}"),
                ErrorIs(ErrInvalidClaimType()));
  }
}

TEST(RefreshRecordTest, UnknownMembersAndNullsAreIgnored) {
  auto decoded = DecodeProviderRefreshToken(
      kProvider + R"({"refresh-token":"rt","nonce":null,"extra":{"a":[1]},"identity":{"iss":"i","x":2}})");
  ASSERT_THAT(decoded, IsOk());
  EXPECT_EQ(*decoded, (ProviderRefreshToken{{"i", "", "", ""}, "rt", "", {}}));
}

}  // namespace
}  // namespace lantora::oauth2
