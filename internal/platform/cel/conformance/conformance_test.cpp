// Runs the shared conformance data in place (../shared beside the repository).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/platform/cel/conformance/runner.h"
#include "internal/platform/cel/conformance/textproto.h"

namespace lantora::platform::cel::conformance {
namespace {

TEST(Conformance, SharedSuitePassesAtLeast95Percent) {
  const char* root = std::getenv("LANTORA_SOURCE_DIR");
  std::filesystem::path repo = root ? root : ".";
  std::filesystem::path folder = repo / ".." / "shared" / "reference" / "cel" / "conformance";
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no conformance data at " << folder;
  auto reports = RunFolder(folder.string());
  ASSERT_TRUE(reports) << reports.error().Text();
  ASSERT_FALSE(reports->empty());
  int passed = 0, failed = 0;
  std::string failures;
  for (const auto& r : *reports) {
    passed += r.passed;
    failed += r.failed;
    for (const auto& f : r.failures) failures += r.file + ": " + f + "\n";
  }
  std::printf("%s", Summary(*reports).c_str());
  ASSERT_GT(passed + failed, 0);
  double rate = 100.0 * passed / (passed + failed);
  EXPECT_GE(rate, 95.0) << "failures:\n" << failures;
  if (!failures.empty()) std::printf("failures:\n%s", failures.c_str());
}

TEST(TextFormat, ReadsNestedMessagesStringsAndLists) {
  // Escapes, adjacent strings, comments, optional colons and lists.
  std::string_view text = R"(# comment
    name: "a\n" 'b'
    test { expr: "\303\277\x41" value: { int64_value: -3 } }
    test < n: [1, 2] >
  )";
  auto root = ParseText(text);
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(root->Child("name")->scalar, "a\nb");
  auto tests = root->Children("test");
  ASSERT_EQ(tests.size(), 2u);
  EXPECT_EQ(tests[0]->Child("expr")->scalar,
            "\xc3\xbf"
            "A");
  EXPECT_EQ(tests[0]->Child("value")->Child("int64_value")->scalar, "-3");
  auto ns = tests[1]->Children("n");
  ASSERT_EQ(ns.size(), 2u);
  EXPECT_EQ(ns[1]->scalar, "2");

  EXPECT_FALSE(ParseText("test { expr: \"unterminated }"));
  EXPECT_FALSE(ParseText("test { a: 1 "));
}

}  // namespace
}  // namespace lantora::platform::cel::conformance
