// The built-in page template rendered by the template engine: what the
// browser gets on the result and profile pages.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "internal/httphandler/assets/assets.h"
#include "internal/platform/htmltemplate/template.h"
#include "test/support/matchers/matchers.h"

namespace lantora::httphandler::assets {
namespace {

using ::lantora::testing::IsOk;

namespace ht = platform::htmltemplate;

// The token holds a quote, angle brackets and an ampersand, so a page that shows it unescaped
// fails the comparisons below.
ht::Value PageData(std::string error_id, std::vector<std::string> profiles) {
  return ht::Value(ht::Value::Map{{"title", "Access denied"},
                                  {"message", "Please contact your administrator."},
                                  {"errorID", std::move(error_id)},
                                  {"clientConfigProfiles", ht::Value::Strings(profiles)},
                                  {"token", "tok\"en<&>"}});
}

// Covers the page with both a profile form and an error ID, where every inserted value must come
// out as text and not as markup.
TEST(BuiltInPage, BuiltInPageWithProfilesAndErrorID) {
  auto t = ht::Template::Parse("index.html", IndexHTML());
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->Name(), "index.html");

  std::string out;
  // One profile name carries a tag and another tries to end its attribute and add an onclick.
  ASSERT_TRUE(t->Execute(out, PageData("e-\"42\"<x>", {"default", "<b>admin</b>", "a\" onclick=\"x"})).has_value());
  EXPECT_NE(out.find("<h1 id=\"title\" data-i18n>Access denied</h1>"), std::string::npos) << out;
  EXPECT_NE(out.find("<h2 id=\"message\" data-i18n>Please contact your administrator.</h2>"), std::string::npos);
  // Matched as one string, line breaks and indentation included, so a change of the template's
  // whitespace fails here too. A quote becomes &#34;, which keeps the onclick text inside the
  // value attribute.
  EXPECT_NE(out.find("<form method=\"post\" action=\"./profile-submit\">"
                     "\n      <input type=\"hidden\" name=\"token\" value=\"tok&#34;en&lt;&amp;&gt;\">"
                     "\n      <button type=\"submit\" name=\"profile\" value=\"default\">default</button>"
                     "\n      <button type=\"submit\" name=\"profile\" value=\"&lt;b&gt;admin&lt;/b&gt;\">"
                     "&lt;b&gt;admin&lt;/b&gt;</button>"
                     "\n      <button type=\"submit\" name=\"profile\" value=\"a&#34; onclick=&#34;x\">"
                     "a&#34; onclick=&#34;x</button>"
                     "\n    </form>"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<p id=\"errorID\"><span data-i18n>Error ID</span>: <code>e-&#34;42&#34;&lt;x&gt;</code></p>"),
            std::string::npos);
  // With a choice or an error to read, the page must not carry the script that closes the window.
  EXPECT_EQ(out.find("window.close"), std::string::npos);
  // No template action may be left unexpanded in the output.
  EXPECT_EQ(out.find("{{"), std::string::npos);
  // The raw tag of the second profile name must not appear anywhere; "<button" and "<body>" do not
  // match this text.
  EXPECT_EQ(out.find("<b>"), std::string::npos);
}

// The map leaves out the profiles, the token and the error ID: rendering must still succeed, drop
// the form and the error paragraph, and add the closing script.
TEST(BuiltInPage, BuiltInPageSuccessClosesItself) {
  auto t = ht::Template::Parse("index.html", IndexHTML());
  ASSERT_THAT(t, IsOk());
  std::string out;
  ASSERT_TRUE(t->Execute(out, ht::Value(ht::Value::Map{{"title", "Access granted"},
                                                       {"message", "You can close this window now."}}))
                  .has_value());
  EXPECT_NE(out.find("<h1 id=\"title\" data-i18n>Access granted</h1>"), std::string::npos) << out;
  EXPECT_EQ(out.find("<form"), std::string::npos);
  EXPECT_EQ(out.find("errorID"), std::string::npos);
  // The inline script must keep its exact text: the page's policy pins its hash.
  EXPECT_NE(out.find("</script>\n  <script>setTimeout(function () { window.close(); }, 10000);</script>\n</body>"),
            std::string::npos)
      << out;
}

TEST(BuiltInPage, ProfilePageShowsTitlesAndDescriptionsAndStaysOpen) {
  auto t = ht::Template::Parse("index.html", IndexHTML());
  ASSERT_THAT(t, IsOk());
  auto label = [](std::string name, std::string title, std::string description) {
    return ht::Value(ht::Value::Map{
        {"name", std::move(name)}, {"title", std::move(title)}, {"description", std::move(description)}});
  };
  // The profiles are given twice, as plain names and as labels with a title and a description,
  // under the same names and in the same order.
  ht::Value data(ht::Value::Map{
      {"title", "Select Profile"},
      {"message", "Please select your client configuration profile."},
      {"token", "tok"},
      {"clientConfigProfiles", ht::Value::Strings({"lab/split", "full"})},
      {"clientConfigProfileLabels",
       ht::Value(
           ht::Value::List{label("lab/split", "Lab <only>", "Only the lab's networks"), label("full", "full", "")})},
  });
  std::string out;
  ASSERT_TRUE(t->Execute(out, data).has_value());
  // The value sent back is the profile's name, while the button shows the title and description,
  // both escaped: the apostrophe becomes &#39;.
  EXPECT_NE(
      out.find("<button type=\"submit\" name=\"profile\" value=\"lab/split\"><span class=\"profile-title\">Lab "
               "&lt;only&gt;</span><span class=\"profile-description\">Only the lab&#39;s networks</span></button>"),
      std::string::npos)
      << out;
  // An empty description gives no description span at all, not an empty one.
  EXPECT_NE(out.find("<button type=\"submit\" name=\"profile\" value=\"full\"><span class=\"profile-title\">full</span>"
                     "</button>"),
            std::string::npos)
      << out;
  // The user is choosing: the page must not close itself.
  EXPECT_EQ(out.find("window.close"), std::string::npos) << out;
}

TEST(BuiltInPage, EveryTranslationHasTheSameTextsAsEnglish) {
  std::vector<std::string> languages;
  std::string keysOfFirst;
  for (const auto& f : Public()) {
    std::string name(f.name);
    if (!name.starts_with("i18n/")) continue;
    // Cuts the 5 characters of "i18n/" and the 5 of ".json": "i18n/de.json" has 12, so 2 remain
    // from position 5, "de".
    languages.push_back(name.substr(5, name.size() - 10));
    boost::system::error_code ec;
    boost::json::value table = boost::json::parse(f.data, ec);
    ASSERT_FALSE(ec) << name;
    ASSERT_TRUE(table.is_object()) << name;
    // Keys are joined in the order the file has them, which the parsed object keeps, so tables
    // with equal keys in a different order also fail.
    std::string keys;
    for (const auto& [key, text] : table.get_object()) {
      EXPECT_TRUE(text.is_string() && !text.get_string().empty()) << name << ": " << key;
      keys += std::string(key) + "|";
    }
    // The first table listed serves as the reference for the rest.
    if (keysOfFirst.empty()) keysOfFirst = keys;
    EXPECT_EQ(keys, keysOfFirst) << name;
  }
  // Also fails when no translation was found, which the loop alone would let pass.
  EXPECT_NE(keysOfFirst.find("Select Profile|"), std::string::npos) << keysOfFirst;
  // A right-to-left language among them, which the script lays out so.
  EXPECT_NE(std::find(languages.begin(), languages.end(), "ar"), languages.end());
  // Stays empty if the script is not among the files, and then both searches below fail.
  std::string script;
  for (const auto& f : Public()) {
    if (f.name == "i18n.js") script = std::string(f.data);
  }
  EXPECT_NE(script.find("\"ar\""), std::string::npos);
  EXPECT_NE(script.find("documentElement.lang = lang"), std::string::npos);
}

TEST(BuiltInPage, ConcurrentExecutesAgree) {
  auto t = ht::Template::Parse("index.html", IndexHTML());
  ASSERT_THAT(t, IsOk());
  ht::Value data = PageData("id", {"p1", "p2"});
  std::string want;
  // A single-threaded run gives the text that the threads must reproduce.
  ASSERT_TRUE(t->Execute(want, data).has_value());
  // Sized before the threads start, so each thread's reference to its own element stays valid.
  std::vector<std::string> got(4);
  {
    // Each jthread joins when the vector is destroyed, so the inner block ends only after all
    // writing to got is done.
    std::vector<std::jthread> threads;
    for (auto& g : got) {
      // The template is copied per thread, while data is shared by reference and only read.
      threads.emplace_back([&, copy = *t] {
        for (int i = 0; i < 200; ++i) {
          // Cleared every round, so what is compared in the end is the last round's output alone.
          g.clear();
          if (!copy.Execute(g, data).has_value()) return;
        }
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace lantora::httphandler::assets
