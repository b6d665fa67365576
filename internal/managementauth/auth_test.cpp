/*
 * Checks the password exchange against an in-memory peer, without sockets or waiting. One FakeConn
 * plays both the connection and its line reader, so a test queues input lines, runs Authenticate
 * and then looks at the bytes written, the lines left and the deadline calls. The cases cover the
 * empty password, near-miss passwords, a read timeout and a broken write, and the comparison
 * function is tested by itself.
 */
#include "internal/managementauth/auth.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "test/support/matchers/matchers.h"

namespace lantora::managementauth {
namespace {

using ::lantora::testing::ErrorIs;
using ::lantora::testing::HasErrorText;

using namespace std::chrono_literals;

// A distinct error object lets Failures check that the original cause can still be found after
// readPasswordLine has wrapped it.
const Error& ErrTestDeadline() {
  static const Error e = Error::New("i/o timeout");
  return e;
}

// An in-memory peer: lines the tool "typed", everything written to it, and a
// read that times out when no line is there while a deadline is set (and
// fails the test when none is, as a real read would block for ever).
class FakeConn : public Conn, public LineReader {
 public:
  std::deque<std::string> lines;
  std::string written;
  bool failWrites = false;
  std::optional<Clock::time_point> readDeadline;
  int deadlineSets = 0;
  int deadlineClears = 0;

  // Sets and clears are counted apart, so a test can tell that the read deadline was both applied
  // and removed.
  Status SetReadDeadline(std::optional<Clock::time_point> d) override {
    (d ? deadlineSets : deadlineClears)++;
    readDeadline = d;
    return {};
  }
  Status SetWriteDeadline(std::optional<Clock::time_point>) override { return {}; }
  Status Write(std::string_view data) override {
    if (failWrites) return Fail("write: broken pipe");
    written += data;
    return {};
  }
  Result<std::string> ReadLine() override {
    if (!lines.empty()) {
      std::string l = lines.front();
      lines.pop_front();
      return l;
    }
    // The expectation records a failure without stopping, so the timeout error below is returned
    // in either case and the test does not hang.
    EXPECT_TRUE(readDeadline.has_value()) << "read without a deadline would block";
    return std::unexpected(ErrTestDeadline());
  }
};

TEST(Authenticate, EmptyPasswordSkipsTheExchange) {
  FakeConn conn;
  conn.lines = {"anything"};
  ASSERT_TRUE(Authenticate(conn, conn, "", 1s).has_value());
  EXPECT_EQ(conn.written, "");
  // The queued line is still there, which shows that an empty password neither prompts nor
  // consumes input.
  EXPECT_EQ(conn.lines.size(), 1u);
}

// The wrong lines are near misses: a missing or changed last character, spaces at either end,
// other case, nothing at all. The fake returns lines untouched, so the trailing CR in "s3cret\r"
// counts as part of the password and must be refused.
TEST(Authenticate, ComparesTheWholeLine) {
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {"s3cret", true},  {"s3cre", false}, {"s3cret ", false},  {" s3cret", false},
      {"S3CRET", false}, {"", false},      {"s3cret\r", false}, {"s3crex", false},
  };
  for (const auto& c : cases) {
    FakeConn conn;
    conn.lines = {c.line};
    auto st = Authenticate(conn, conn, "s3cret", 1s);
    EXPECT_EQ(st.has_value(), c.ok) << '"' << c.line << '"';
    if (c.ok) {
      EXPECT_EQ(conn.written, "ENTER PASSWORD:SUCCESS: password is correct\r\n");
    } else {
      EXPECT_THAT(st, ErrorIs(ErrInvalidClientPassword()));
      EXPECT_THAT(st, HasErrorText("client provide invalid password"));
      EXPECT_EQ(conn.written, "ENTER PASSWORD:ERROR: bad password\r\n");
    }
    EXPECT_EQ(conn.deadlineSets, 1);
    // The deadline is cleared after a wrong line too, because that happens before the comparison.
    EXPECT_EQ(conn.deadlineClears, 1);
  }
}

TEST(Authenticate, Failures) {
  {
    FakeConn conn;  // nothing typed within the limit
    auto st = Authenticate(conn, conn, "pw", 1s);
    EXPECT_THAT(st, HasErrorText("unable to read from client: i/o timeout"));
    EXPECT_THAT(st, ErrorIs(ErrTestDeadline()));
    EXPECT_EQ(conn.written, "ENTER PASSWORD:");
  }
  {
    FakeConn conn;
    conn.failWrites = true;
    conn.lines = {"pw"};
    auto st = Authenticate(conn, conn, "pw", 1s);
    EXPECT_THAT(st, HasErrorText("unable to write to client: write: broken pipe"));
    EXPECT_EQ(conn.lines.size(), 1u);  // nothing read after a failed prompt
  }
}

TEST(ConstantTimeEqual, Basics) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  // The explicit length 3 keeps the byte after the NUL in the view; a comparison that stopped at
  // the NUL would call these equal.
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace lantora::managementauth
