/*
 * Table tests for address and prefix parsing, in which a row either names the expected result or
 * marks the text as refused. Address rows are parsed and written back to compare the canonical
 * text; prefix rows are parsed once and then asked about addresses inside and outside. Every loop
 * check prints the row's text, since all rows share the same lines of code.
 */
#include "internal/platform/net/addr.h"

#include <gtest/gtest.h>

#include "test/support/matchers/matchers.h"

namespace lantora::platform::net {
namespace {

using ::lantora::testing::HasErrorText;
using ::testing::HasSubstr;

TEST(AddrTest, ParsesAndWritesTheCanonicalForm) {
  // The rows cover both sides of each writing rule: equal zero runs, a longer run after a shorter
  // one, a lone zero group, upper-case input, and mapped addresses given in dotted or hex form.
  struct Case {
    std::string_view text;
    std::string_view canonical;  // "" when the text is refused
    bool is4 = false;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},            // mapped stays IPv6
      {"::FFFF:a01:203", "::ffff:10.1.2.3"},
      {"", ""},
      {"192.0.2", ""},
      {"192.0.2.01", ""},  // leading zeros are octal to some readers
      {"192.0.2.256", ""},
      {" 192.0.2.1", ""},
      {"fe80::1%eth0", ""},
      {"[::1]", ""},
      {"host.example", ""},
      {std::string_view("192.0.2.1\0.9", 12), ""},  // a NUL ends no text early
      {"1:2:3:4:5:6:7:8:9", ""},
  };
  for (const Case& c : cases) {
    auto a = ParseAddr(c.text);
    // Refused rows must leave the loop here, since there is no address to dereference.
    if (c.canonical.empty()) {
      EXPECT_THAT(a, HasErrorText(HasSubstr("is not an IP address"))) << c.text;
      continue;
    }
    // A failure here ends the whole test, so later rows are not run.
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->String(), c.canonical) << c.text;
    EXPECT_EQ(a->Is4(), c.is4) << c.text;
  }
  auto mapped = ParseAddr("::ffff:10.1.2.3");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->Is4In6());
  // Equality covers the family flag too, so Unmap must return a real IPv4 address and not just the
  // same bytes.
  EXPECT_EQ(mapped->Unmap(), *ParseAddr("10.1.2.3"));
  // Eight groups of four digits and seven colons make 39 characters, which ties the constant to
  // the longest output.
  EXPECT_EQ(ParseAddr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")->String().size(), Addr::kMaxTextSize);
}

TEST(PrefixTest, ParsesOnceAndMatchesAddresses) {
  struct Case {
    std::string_view prefix;
    std::string_view error;  // "" when it parses
    // The default values let refused rows stop after the error text.
    std::vector<std::string_view> inside = {}, outside = {};
  } cases[] = {
      {"10.0.0.0/8", "", {"10.0.0.1", "10.255.255.255", "::ffff:10.1.2.3"}, {"11.0.0.1", "::a00:1"}},
      {"192.168.1.7/24", "", {"192.168.1.200"}, {"192.168.2.1"}},  // host bits are ignored
      {"192.0.2.1/32", "", {"192.0.2.1"}, {"192.0.2.2"}},
      {"0.0.0.0/0", "", {"203.0.113.9"}, {"2001:db8::1"}},
      {"fd00::/8", "", {"fd00::5", "fdff::1"}, {"fe00::1", "10.0.0.1"}},
      {"2001:db8::1/127", "", {"2001:db8::", "2001:db8::1"}, {"2001:db8::2"}},
      {"::/0", "", {"2001:db8::1", "::1"}, {"10.0.0.1", "::ffff:10.0.0.1"}},
      // An IPv4-mapped prefix is the IPv4 prefix 96 bits shorter.
      {"::ffff:10.0.0.0/104", "", {"10.1.2.3", "::ffff:10.9.9.9"}, {"11.0.0.1"}},
      {"::ffff:10.0.0.1/128", "", {"10.0.0.1"}, {"10.0.0.2"}},
      {"::ffff:0.0.0.0/96", "", {"203.0.113.9"}, {"2001:db8::1"}},
      {"::ffff:10.0.0.0/64", "an IPv4-mapped prefix needs at least 96 bits"},
      {"10.0.0.0", "no \"/\" and prefix length"},
      {"10.0.0.0/", "bad prefix length \"\""},
      {"10.0.0.0/08", "bad prefix length \"08\""},
      {"10.0.0.0/+8", "bad prefix length \"+8\""},
      {"10.0.0.0/1234", "bad prefix length \"1234\""},
      {"10.0.0.0/33", "prefix length 33 is more than the 32 bits of the address"},
      {"2001:db8::/129", "prefix length 129 is more than the 128 bits of the address"},
      {"fe80::1%eth0/64", "a prefix cannot hold an IPv6 zone"},
      {"proxy.example.com/32", "\"proxy.example.com\" is not an IP address"},
      {"10.0.0.0/8/8", "\"10.0.0.0/8\" is not an IP address"},
      {" 10.0.0.0/8", "\" 10.0.0.0\" is not an IP address"},  // callers trim
  };
  for (const Case& c : cases) {
    auto p = ParsePrefix(c.prefix);
    if (!c.error.empty()) {
      // Gives the message without HasSubstr, unlike the address test, so each refusal is tied to
      // its own reason.
      EXPECT_THAT(p, HasErrorText(std::string(c.error))) << c.prefix;
      continue;
    }
    ASSERT_TRUE(p) << c.prefix;
    // The parse result is dereferenced unchecked, so the address lists may hold only text that
    // ParseAddr accepts.
    for (std::string_view a : c.inside) EXPECT_TRUE(p->Contains(*ParseAddr(a))) << c.prefix << " " << a;
    for (std::string_view a : c.outside) EXPECT_FALSE(p->Contains(*ParseAddr(a))) << c.prefix << " " << a;
  }
}

}  // namespace
}  // namespace lantora::platform::net
