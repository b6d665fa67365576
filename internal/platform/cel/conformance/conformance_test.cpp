// Runs the shared conformance data in place (../shared beside the repository).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "internal/platform/cel/conformance/runner.h"
#include "internal/platform/cel/conformance/textproto.h"
#include "test/support/matchers/matchers.h"

namespace lantora::platform::cel::conformance {
namespace {

using ::lantora::testing::IsOk;

// Runs the conformance runner and the text reader against real and inline data. The first test
// takes the reference folder beside LANTORA_SOURCE_DIR, or beside the current directory when that
// variable is unset, and skips itself if the folder is absent. The second writes a small file to a
// temporary directory and expects RunFile to pass all its cases. The third gives text straight to
// ParseText and inspects the resulting nodes.
TEST(Conformance, SharedSuitePassesAtLeast95Percent) {
  const char* root = std::getenv("LANTORA_SOURCE_DIR");
  std::filesystem::path repo = root ? root : ".";
  std::filesystem::path folder = repo / ".." / "shared" / "reference" / "cel" / "conformance";
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no conformance data at " << folder;
  auto reports = RunFolder(folder.string());
  ASSERT_THAT(reports, IsOk());
  ASSERT_FALSE(reports->empty());
  int passed = 0, failed = 0;
  std::string failures;
  for (const auto& r : *reports) {
    passed += r.passed;
    failed += r.failed;
    for (const auto& f : r.failures) failures += r.file + ": " + f + "\n";
  }
  std::printf("%s", Summary(*reports).c_str());
  // Guards the division below: both counts are zero when every case was skipped.
  ASSERT_GT(passed + failed, 0);
  // Skipped cases stay out of the rate: 190 passed, 10 failed and 50 skipped give 95.0, which
  // still meets the limit.
  double rate = 100.0 * passed / (passed + failed);
  EXPECT_GE(rate, 95.0) << "failures:\n" << failures;
  if (!failures.empty()) std::printf("failures:\n%s", failures.c_str());
}

// Test files of the extension libraries run with the extensions enabled.
TEST(Conformance, ExtensionFilesRunWithTheExtensions) {
  std::string_view text = R"pb(
    name: "extensions"
    section {
      name: "strings"
      test {
        name: "char_at"
        expr: "'hello'.charAt(1)"
        value { string_value: "e" }
      }
      test {
        name: "format"
        expr: "'%d-%s'.format([1, 'a'])"
        value { string_value: "1-a" }
      }
    }
    section {
      name: "lists"
      test {
        name: "range"
        expr: "lists.range(2)"
        value {
          list_value {
            values { int64_value: 0 }
            values { int64_value: 1 }
          }
        }
      }
    }
    section {
      name: "two_variable"
      test { name: "all" expr: "[1, 2].all(i, v, i < v)" }
      test { name: "transform" expr: "{'a': 1}.transformMap(k, v, v + 1) == {'a': 2}" }
    }
  )pb";
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("cel_conformance_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "extensions.textproto").string();
  { std::ofstream(path) << text; }
  // The stream above is a temporary, so the file is already flushed and closed when RunFile opens
  // it.
  auto report = RunFile(path);
  // Comes before the assertions because a failed ASSERT_THAT returns from the test and would leave
  // the directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_THAT(report, IsOk());
  // Two strings cases, one lists case and two two_variable cases. The last two state no value, so
  // they must evaluate to true.
  EXPECT_EQ(report->passed, 5);
  EXPECT_EQ(report->failed, 0) << (report->failures.empty() ? "" : report->failures[0]);
}

TEST(TextFormat, ReadsNestedMessagesStringsAndLists) {
  // Escapes, adjacent strings, comments, optional colons and lists.
  std::string_view text = R"(# comment
    name: "a\n" 'b'
    test { expr: "\303\277\x41" value: { int64_value: -3 } }
    test < n: [1, 2] >
  )";
  auto root = ParseText(text);
  ASSERT_THAT(root, IsOk());
  EXPECT_EQ(root->Child("name")->scalar, "a\nb");
  auto tests = root->Children("test");
  ASSERT_EQ(tests.size(), 2u);
  // The expected literal is split because a hex escape takes every hex digit that follows, so the
  // A would become part of it.
  EXPECT_EQ(tests[0]->Child("expr")->scalar,
            "\xc3\xbf"
            "A");
  EXPECT_EQ(tests[0]->Child("value")->Child("int64_value")->scalar, "-3");
  auto ns = tests[1]->Children("n");
  ASSERT_EQ(ns.size(), 2u);
  EXPECT_EQ(ns[1]->scalar, "2");

  // The brace lies inside the open string, so the input ends before a closing quote.
  EXPECT_FALSE(ParseText("test { expr: \"unterminated }"));
  EXPECT_FALSE(ParseText("test { a: 1 "));
}

}  // namespace
}  // namespace lantora::platform::cel::conformance
