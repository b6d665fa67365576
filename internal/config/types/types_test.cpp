/*
 * Exercises the configuration value types by parsing text, reading the result back through
 * accessors and writing it out again. Refused input is compared with its error text, in full where
 * that text is fixed and by its beginning where a parser or a path supplies the rest. Several
 * tests start from a value already set, because a failed parse must leave it alone and a
 * successful one must replace it. The secret and template tests work on real files inside a
 * TempDir.
 */
#include "internal/config/types/types.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "test/support/matchers/matchers.h"

namespace lantora::config::types {
namespace {

using ::lantora::testing::ErrorIs;
using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Owns a fresh directory for one test and removes it with everything in it at the end of the
// scope, so paths returned by Write are valid only while the object lives.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "lantora-types-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer. It returns
    // that same buffer, which is copied into path_ before tmpl goes away.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& Path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it. Binary mode keeps the bytes as given.
    std::ofstream(path_ / name, std::ios::binary) << content;
    return (path_ / name).string();
  }

 private:
  fs::path path_;
};

TEST(URLTest, ParsesAndKeepsTheWrittenForm) {
  // Without "//" there is no authority, so the host is empty and all that follows "unix:" is the
  // path.
  auto unix = NewURL("unix:/run/openvpn/server.sock");
  ASSERT_THAT(unix, IsOk());
  EXPECT_EQ(unix->String(), "unix:/run/openvpn/server.sock");
  EXPECT_EQ(unix->Scheme(), "unix");
  EXPECT_EQ(unix->Host(), "");
  EXPECT_EQ(unix->Path(), "/run/openvpn/server.sock");

  // The "//" form names the same socket.
  auto slashes = NewURL("unix:///run/openvpn/server.sock");
  ASSERT_TRUE(slashes);
  EXPECT_EQ(slashes->Scheme(), "unix");
  EXPECT_EQ(slashes->Path(), unix->Path());

  // One URL shows the pairs of accessors apart: brackets stay in Host but not in Hostname, and %20
  // is decoded in Path but kept in EncodedPath.
  auto http = NewURL("https://[::1]:9000/vpn%20x/?a=b");
  ASSERT_TRUE(http);
  EXPECT_EQ(http->Host(), "[::1]:9000");
  EXPECT_EQ(http->Hostname(), "::1");
  EXPECT_EQ(http->Port(), "9000");
  EXPECT_EQ(http->Path(), "/vpn x/");
  EXPECT_EQ(http->EncodedPath(), "/vpn%20x/");
  EXPECT_EQ(http->RawQuery(), "a=b");
  EXPECT_FALSE(http->IsEmpty());
}

TEST(URLTest, EmptyAndInvalidText) {
  // Empty text is an error for the parser, although a default-constructed URL is a valid "none".
  auto empty = NewURL("");
  EXPECT_THAT(empty, HasErrorText("empty URL"));

  auto bad = NewURL("http://exa mple.com/");
  EXPECT_THAT(bad, HasErrorText(StartsWith("failed to parse URL: ")));

  URL none;
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_EQ(none.String(), "");
  // A failed UnmarshalText leaves the earlier value.
  URL kept = *NewURL("http://localhost:9000");
  EXPECT_FALSE(kept.UnmarshalText(""));
  EXPECT_EQ(kept.String(), "http://localhost:9000");
}

TEST(SecretTest, PlainTextIsKeptAsWritten) {
  Secret s;
  // White space survives here because only content read from a file is trimmed.
  ASSERT_TRUE(s.UnmarshalText("  abc  ", {}));
  EXPECT_EQ(s.Value(), "  abc  ");
  EXPECT_EQ(s.String(), "  abc  ");
  EXPECT_EQ(s.MarshalJSON(), "***");
  EXPECT_EQ(Secret().MarshalJSON(), "");
}

TEST(SecretTest, ReadsFilesWithExpandedPath) {
  TempDir dir;
  // The outer spaces and the line feed must go, while the space inside the value must stay.
  dir.Write("secret", "  s3cr3t value\n");
  // The variables are passed in as a map, so the test does not touch the environment of the
  // process.
  const Environment env = {{"HOME", dir.Path().string()}, {"LANTORA_TEST_SECRET_DIR", dir.Path().string()}};

  for (const std::string& text :
       std::vector<std::string>{"file://$HOME/secret", "file://${LANTORA_TEST_SECRET_DIR}/secret",
                                "file://${LANTORA_TEST_UNSET_VARIABLE}" + dir.Path().string() + "/secret"}) {
    // In the third text the unset variable expands to nothing, which leaves the absolute path of
    // the directory and so the same file.
    Secret s;
    ASSERT_TRUE(s.UnmarshalText(text, env)) << text;
    EXPECT_EQ(s.Value(), "s3cr3t value") << text;
  }

  Secret missing;
  auto st = missing.UnmarshalText("file://$HOME/nope", env);
  ASSERT_FALSE(st);
  std::string path = dir.Path().string() + "/nope";
  EXPECT_THAT(st, HasErrorText("unable read secret " + path + ": open " + path + ": no such file or directory"));
  // The cause must stay reachable behind the added text, so that a caller can tell a missing file
  // from other failures.
  EXPECT_THAT(st, ErrorIs(ErrNotExist()));
}

TEST(StringSliceTest, SplitsAtEveryCommaWithoutTrimming) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // The number of elements is the number of commas plus one: " a , b," has two commas and gives
  // three elements, the last one empty. That is why String returns exactly the text that was
  // parsed.
  for (const Case& c :
       std::vector<Case>{{"a,b", {"a", "b"}}, {"", {""}}, {" a , b,", {" a ", " b", ""}}, {"openid", {"openid"}}}) {
    // The list starts with an element so that the test notices if parsing appends instead of
    // replacing.
    StringSlice s{"old"};
    ASSERT_TRUE(s.UnmarshalText(c.text));
    EXPECT_EQ(std::vector<std::string>(s), c.want) << c.text;
    EXPECT_EQ(s.String(), c.text);
  }
  StringSlice s{"x", "y"};
  ASSERT_TRUE(s.UnmarshalList({"z"}));
  EXPECT_EQ(std::vector<std::string>(s), std::vector<std::string>{"z"});
}

TEST(CIDRSliceTest, ParsesEachEntryOnceAndKeepsTheTexts) {
  auto addr = [](std::string_view text) { return *platform::net::ParseAddr(text); };
  CIDRSlice s;
  // Parsing succeeds in spite of the second entry. Only Check reports it, with the trimmed text,
  // while Texts and String keep the spaces.
  ASSERT_TRUE(s.UnmarshalText("10.0.0.0/8 , nonsense,::ffff:192.168.0.0/112"));
  EXPECT_EQ(s.Texts(), (std::vector<std::string>{"10.0.0.0/8 ", " nonsense", "::ffff:192.168.0.0/112"}));
  EXPECT_EQ(s.String(), "10.0.0.0/8 , nonsense,::ffff:192.168.0.0/112");
  EXPECT_THAT(s.Check(), HasErrorText("invalid CIDR \"nonsense\": no \"/\" and prefix length"));
  // The broken entry holds nothing; the others still apply.
  EXPECT_TRUE(s.Contains(addr("10.1.2.3")));
  EXPECT_TRUE(s.Contains(addr("::ffff:10.1.2.3")));
  EXPECT_TRUE(s.Contains(addr("192.168.7.7")));  // the mapped entry is 192.168.0.0/16
  EXPECT_FALSE(s.Contains(addr("192.169.0.1")));
  EXPECT_FALSE(s.Contains(addr("2001:db8::1")));

  ASSERT_TRUE(s.UnmarshalList({"2001:db8::/32"}));
  EXPECT_THAT(s.Check(), IsOk());
  EXPECT_TRUE(s.Contains(addr("2001:db8:1::1")));
  EXPECT_FALSE(s.Contains(addr("10.1.2.3")));
  EXPECT_FALSE(CIDRSlice().Contains(addr("10.1.2.3")));
}

TEST(RegexpSliceTest, ExpressionsAreAnchored) {
  RegexpSlice exact;
  ASSERT_TRUE(exact.UnmarshalText("client"));
  EXPECT_TRUE(exact.MatchAny("client"));
  EXPECT_FALSE(exact.MatchAny("client1"));
  EXPECT_FALSE(exact.MatchAny("my-client"));
  EXPECT_EQ(exact.String(), "^(?:client)$");

  RegexpSlice prefix;
  // The comma separates two expressions and "|" stays within the second. Without the group,
  // ^admin|root$ would anchor only one end of each alternative.
  ASSERT_TRUE(prefix.UnmarshalText("client.*,admin|root"));
  ASSERT_EQ(prefix.size(), 2u);
  EXPECT_TRUE(prefix.MatchAny("client"));
  EXPECT_TRUE(prefix.MatchAny("client1"));
  // The alternation stays inside the anchors.
  EXPECT_TRUE(prefix.MatchAny("root"));
  EXPECT_FALSE(prefix.MatchAny("rootkit"));
  EXPECT_FALSE(prefix.MatchAny("client\nx"));  // "." does not match a line feed
  EXPECT_EQ(prefix.String(), "^(?:client.*)$,^(?:admin|root)$");

  RegexpSlice list;
  ASSERT_TRUE(list.UnmarshalList({"a,b"}));  // a list element may hold a comma
  EXPECT_TRUE(list.MatchAny("a,b"));
  ASSERT_TRUE(list.UnmarshalList({}));
  EXPECT_TRUE(list.empty());
}

TEST(RegexpSliceTest, CompileErrorKeepsTheOldList) {
  RegexpSlice s;
  ASSERT_TRUE(s.UnmarshalText("ok"));
  // "fine" compiles before "a(b" fails, so this shows that no part of a new list is stored unless
  // all of it compiles.
  auto st = s.UnmarshalText("fine,a(b");
  EXPECT_THAT(st, HasErrorText(StartsWith("error parsing regexp: missing )")));
  EXPECT_EQ(s.String(), "^(?:ok)$");
}

TEST(FileModeTest, Parse) {
  struct Case {
    std::string text;
    uint32_t want;  // when ok
    std::string err;
  };
  const std::string notation = "use explicit octal notation such as 0660";
  // Text of the wrong shape gets the plain notation error. "0778" and "0o-12" have the right
  // length and prefix, so their errors also name the first character that is not an octal digit.
  for (const Case& c : std::vector<Case>{
           {"0660", 0660, ""},
           {"0o660", 0660, ""},
           {"0000", 0, ""},
           {"0777", 0777, ""},
           {"660", 0, "invalid file mode \"660\": " + notation},
           {"0660 ", 0, "invalid file mode \"0660 \": " + notation},
           {"00660", 0, "invalid file mode \"00660\": " + notation},
           {"0O660", 0, "invalid file mode \"0O660\": " + notation},
           {"0o1000", 0, "invalid file mode \"0o1000\": " + notation},
           {"", 0, "invalid file mode \"\": " + notation},
           {"0778", 0, "invalid file mode \"0778\": " + notation + ": \"8\" is not an octal digit"},
           {"0o-12", 0, "invalid file mode \"0o-12\": " + notation + ": \"-\" is not an octal digit"},
       }) {
    // 0640 is not among the wanted values, so a parse that wrongly leaves the mode alone is
    // noticed as well as one that wrongly changes it.
    FileMode m(0640);
    auto st = m.UnmarshalText(c.text);
    if (c.err.empty()) {
      ASSERT_THAT(st, IsOk()) << c.text;
      EXPECT_EQ(m.Mode(), c.want) << c.text;
    } else {
      EXPECT_THAT(st, HasErrorText(c.err)) << c.text;
      EXPECT_EQ(m.Mode(), 0640u) << "failed parse must not change the mode";
    }
  }
}

TEST(FileModeTest, WritesFourOctalDigits) {
  EXPECT_EQ(FileMode(0660).String(), "0660");
  EXPECT_EQ(FileMode(07).String(), "0007");
  // 01000 is the first value above 0777, and the error prints it in octal too.
  auto bad = FileMode(01000).MarshalText();
  EXPECT_THAT(bad, HasErrorText("invalid file mode 1000: only permission bits up to 0777 are allowed"));
}

TEST(EnumTest, ParseAndWrite) {
  // The parsers ignore case but differ on empty text: the strategy falls back to Merge, while the
  // auth style and the refresh nonce refuse it. They also differ in errors, "bogus" being
  // lower-cased and "Basic" kept as written.
  EXPECT_EQ(ParseOpenVPNConfigStrategy("User-Selector").value(), OpenVPNConfigStrategy::UserSelector);
  EXPECT_EQ(ParseOpenVPNConfigStrategy("").value(), OpenVPNConfigStrategy::Merge);
  EXPECT_EQ(ParseOpenVPNConfigStrategy("MERGE").value(), OpenVPNConfigStrategy::Merge);
  EXPECT_THAT(ParseOpenVPNConfigStrategy("Bogus"), HasErrorText("invalid value bogus"));

  EXPECT_EQ(ParseOAuth2AuthStyle("Header").value(), OAuth2AuthStyle::Header);
  EXPECT_EQ(ParseOAuth2AuthStyle("auto").value(), OAuth2AuthStyle::Auto);
  EXPECT_THAT(ParseOAuth2AuthStyle(""), HasErrorText("unknown auth-style: "));
  EXPECT_THAT(ParseOAuth2AuthStyle("Basic"), HasErrorText("unknown auth-style: Basic"));
  EXPECT_EQ(AuthStyle(OAuth2AuthStyle::Header), 2);

  EXPECT_EQ(ParseOAuth2RefreshNonce("EQUAL").value(), OAuth2RefreshNonce::Equal);
  EXPECT_EQ(ParseOAuth2RefreshNonce("Empty").value(), OAuth2RefreshNonce::Empty);
  EXPECT_THAT(ParseOAuth2RefreshNonce(""), HasErrorText("invalid value "));
  EXPECT_THAT(ParseOAuth2RefreshNonce("Never"), HasErrorText("invalid value never"));

  EXPECT_EQ(ParseConfirmLogin("Always").value(), ConfirmLogin::Always);
  EXPECT_EQ(String(ConfirmLogin::Never), "never");
  EXPECT_THAT(ParseConfirmLogin("yes"), HasErrorText("invalid value \"yes\": use auto, always or never"));

  EXPECT_EQ(String(OpenVPNConfigStrategy::UserSelector), "user-selector");
  EXPECT_EQ(String(OAuth2AuthStyle::Params), "params");
  EXPECT_EQ(String(OAuth2RefreshNonce::Auto), "auto");
  // The casts make numbers that no enumerator has. MarshalText returns an error for them, whereas
  // String would abort the test.
  EXPECT_THAT(MarshalText(static_cast<OpenVPNConfigStrategy>(7)), HasErrorText("unknown client config strategy 7"));
  EXPECT_THAT(MarshalText(static_cast<OAuth2AuthStyle>(-1)), HasErrorText("unknown auth-style: -1"));
  EXPECT_THAT(MarshalText(static_cast<OAuth2RefreshNonce>(3)), HasErrorText("unknown refresh-nonce 3"));
}

TEST(TemplateTest, ReadsAndRendersAFile) {
  TempDir dir;
  std::string path = dir.Write("page.html", "<h1>{{ .title }}</h1>");
  auto t = NewTemplate(path);
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->Path(), path);
  EXPECT_EQ(t->String(), path);
  ASSERT_NE(t->Get(), nullptr);
  EXPECT_EQ(t->Get()->Name(), "page.html");
  std::string out;
  using platform::htmltemplate::Value;
  // The value is escaped for HTML text, so "<b>" in the data comes out as visible characters and
  // not as a tag.
  ASSERT_TRUE(t->Execute(out, Value(Value::Map{{"title", Value("<b>")}})));
  EXPECT_EQ(out, "<h1>&lt;b&gt;</h1>");
}

TEST(TemplateTest, Failures) {
  TempDir dir;
  auto missing = NewTemplate((dir.Path() / "none.html").string());
  EXPECT_THAT(missing, HasErrorText(StartsWith("failed to create template: open ")));
  EXPECT_THAT(missing, ErrorIs(ErrNotExist()));

  // This file exists and can be read, so the failure comes from parsing the template and not from
  // opening it.
  std::string path = dir.Write("bad.html", "{{ nosuchfunction .title }}");
  auto bad = NewTemplate(path);
  EXPECT_THAT(bad, HasErrorText(StartsWith("failed to create template: ")));

  std::string out;
  EXPECT_FALSE(Template().Execute(out, {}));
  EXPECT_TRUE(Template().IsEmpty());
}

}  // namespace
}  // namespace lantora::config::types
