#include "internal/oauth2/profile_selector.h"

#include <gtest/gtest.h>

namespace lantora::oauth2 {
namespace {

TEST(ClientConfigToken, JSONFormAndReadingBack) {
  ClientConfigToken full{{.Issuer = "https://idp", .Subject = "u1", .SessionID = "", .Email = "u@example.com"},
                         "alice",
                         "sealed",
                         {"a", "team/b"}};
  EXPECT_EQ(MarshalClientConfigToken(full),
            R"({"identity":{"iss":"https://idp","sub":"u1","email":"u@example.com"},"username":"alice",)"
            R"("state":"sealed","profiles":["a","team/b"]})");
  // The empty username travels as "-"; empty members stay out.
  EXPECT_EQ(MarshalClientConfigToken({}), R"({"username":"-"})");

  struct Case {
    std::string json;
    Result<ClientConfigToken> want;
  };
  const Case cases[] = {
      {MarshalClientConfigToken(full), full},
      {R"({"username":"-","profiles":["x"]})", ClientConfigToken{{}, "", "", {"x"}}},
      {R"({"username":"bob","state":null,"other":[1,2]})", ClientConfigToken{{}, "bob", "", {}}},
      {"not json", Fail("")},
      {"[]", Fail("")},
      {R"({"username":7})", Fail("")},
      {R"({"profiles":"a"})", Fail("")},
      {R"({"profiles":["a",1]})", Fail("")},
      {R"({"identity":{"sub":1}})", Fail("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = ParseClientConfigToken(c.json);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(ProfileLabel, TitleAndDescriptionFromTheLeadingComments) {
  struct Case {
    std::string head;
    std::string title;
    std::string description;
  } cases[] = {
      {"", "lab/split", ""},
      {"push \"route 10.0.0.0 255.0.0.0\"\n# title: too late\n", "lab/split", ""},
      {"# title: Lab  \r\n#description:Split tunnel\npush x\n", "Lab", "Split tunnel"},
      {"\n; title: Lab\n# any other comment\n\n# description: d\n", "Lab", "d"},
      {"# title:\n# description: only this\n", "lab/split", "only this"},
      {"# title: " + std::string(400, 'x') + "\n", std::string(300, 'x'), ""},
      // Cut at a character, not inside one: 299 bytes, then a 2-byte letter.
      {"# title: " + std::string(299, 'x') + "\xc3\xa9\n", std::string(299, 'x'), ""},
  };
  for (const Case& c : cases) {
    ProfileLabel label = ParseProfileLabel("lab/split", c.head);
    EXPECT_EQ(label.Name, "lab/split");
    EXPECT_EQ(label.Title, c.title) << c.head;
    EXPECT_EQ(label.Description, c.description) << c.head;
  }
}

TEST(ClientConfigToken, StorageKeyIsClientIDAndDigestPrefix) {
  // SHA-256("abc") starts ba7816bf8f01cfea.
  EXPECT_EQ(ClientConfigTokenKey("7", "abc"), "7-token-ba7816bf8f01cfea");
  EXPECT_EQ(ClientConfigTokenKey("sid-1", "abc"), "sid-1-token-ba7816bf8f01cfea");
}

}  // namespace
}  // namespace lantora::oauth2
