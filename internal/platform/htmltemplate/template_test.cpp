#include "internal/platform/htmltemplate/template.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/httphandler/assets/assets.h"

namespace lantora::platform::htmltemplate {
namespace {

Value Data() {
  return Value(Value::Map{
      {"s", "hello"},
      {"empty", ""},
      {"n", 3},
      {"zero", 0},
      {"neg", -7},
      {"t", true},
      {"f", false},
      {"list", Value::Strings({"a", "b", "c"})},
      {"none", Value::List{}},
      {"m", Value::Map{{"k", "v"}, {"inner", Value::Map{{"x", "deep"}}}}},
      {"emptymap", Value::Map{}},
      {"nums", Value::List{Value(1), Value(2)}},
  });
}

std::string Render(std::string_view text, const Value& data) {
  auto t = Template::Parse("t", text);
  if (!t) return "PARSE ERROR: " + t.error().Text();
  std::string out;
  auto st = t->Execute(out, data);
  if (!st) return "EXEC ERROR: " + st.error().Text();
  return out;
}

struct Case {
  std::string_view text;
  std::string_view want;
};

TEST(TemplateSyntax, Constructs) {
  const Case cases[] = {
      {"plain text", "plain text"},
      {"{{ .s }}", "hello"},
      {"{{.s}}", "hello"},
      {"{{ .m.k }} {{ .m.inner.x }}", "v deep"},
      {"{{ .missing }}|{{ .missing.deeper }}", "|"},
      {"{{ .n }} {{ .neg }} {{ .t }} {{ .f }}", "3 -7 true false"},
      {"{{ .list }} {{ .m.inner }}", "[a b c] map[x:deep]"},
      {"{{ with .m }}{{ .k }}{{ end }}", "v"},
      {"{{ with .missing }}yes{{ else }}no{{ end }}", "no"},
      {"{{ with .empty }}yes{{ else with .s }}{{ . }}{{ end }}", "hello"},
      {"{{ $.s }}{{ with .m }}{{ $.n }}{{ .k }}{{ end }}", "hello3v"},
      {"{{ if .t }}yes{{ end }}", "yes"},
      {"{{ if .f }}yes{{ else }}no{{ end }}", "no"},
      {"{{ if .f }}1{{ else if .zero }}2{{ else if .n }}3{{ else }}4{{ end }}", "3"},
      {"{{ if not .missing }}absent{{ end }}", "absent"},
      {"{{ range .list }}[{{ . }}]{{ end }}", "[a][b][c]"},
      {"{{ range .none }}x{{ else }}empty{{ end }}", "empty"},
      {"{{ range .missing }}x{{ else }}empty{{ end }}", "empty"},
      {"{{ range .m.inner }}{{ . }}{{ end }}", "deep"},
      {"{{ range .list }}{{ if eq . \"b\" }}B{{ else }}{{ . }}{{ end }}{{ end }}", "aBc"},
      {"a{{/* a comment */}}b{{- /* trimmed */ -}}  c", "abc"},
      {"a  \n {{- .s -}} \n  b", "ahellob"},
      {"a {{ .s }} b", "a hello b"},
      {"x{{-3}}", "x-3"},  // "-" without a space is a number
      {"{{ \"lit\\\"eral\" }} {{ `raw\\n` }} {{ 42 }} {{ 0x1F }} {{ 'a' }} {{ true }}",
       "lit&#34;eral raw\\n 42 31 97 true"},
      {"{{ (len .list) }} {{ len (index .m \"inner\") }}", "3 1"},
      {"{{ .list | len }} {{ .s | eq \"hello\" }}", "3 true"},
      {"{{ \"}}\" }}", "}}"},
      {"line1\n{{ if .t }}\nline2\n{{ end }}", "line1\n\nline2\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.text, Data()), c.want) << c.text;
}

TEST(TemplateSyntax, TruthAndFunctions) {
  const Case cases[] = {
      // Truth of every kind of value.
      {"{{ if .missing }}T{{ else }}F{{ end }}", "F"},
      {"{{ if .f }}T{{ else }}F{{ end }}", "F"},
      {"{{ if .zero }}T{{ else }}F{{ end }}", "F"},
      {"{{ if .empty }}T{{ else }}F{{ end }}", "F"},
      {"{{ if .none }}T{{ else }}F{{ end }}", "F"},
      {"{{ if .emptymap }}T{{ else }}F{{ end }}", "F"},
      {"{{ if .neg }}T{{ else }}F{{ end }}", "T"},
      {"{{ if .s }}T{{ else }}F{{ end }}", "T"},
      {"{{ if .list }}T{{ else }}F{{ end }}", "T"},
      {"{{ if .m }}T{{ else }}F{{ end }}", "T"},
      // and/or return the deciding argument.
      {"{{ and .n .s }}|{{ and .zero .s }}|{{ or .empty .s }}|{{ or .zero .empty }}", "hello|0|hello|"},
      {"{{ and .t .f .s }}|{{ or .f .missing .n }}", "false|3"},
      // and/or stop at the deciding argument: the failing index is never run.
      {"{{ and .f (index .list 9) }}|{{ or .t (index .list 9) }}", "false|true"},
      {"{{ not .s }} {{ not .empty }}", "false true"},
      {"{{ eq .n 3 }} {{ eq .s \"x\" \"hello\" }} {{ eq .missing .missing }} {{ eq .missing 0 }}",
       "true true true false"},
      {"{{ ne .n 3 }} {{ ne .s \"x\" }}", "false true"},
      {"{{ lt .n 4 }} {{ le .n 3 }} {{ gt \"b\" \"a\" }} {{ ge .zero 1 }}", "true true true false"},
      {"{{ len .s }} {{ len .list }} {{ len .m }} {{ len .missing }}", "5 3 2 0"},
      {"{{ index .list 1 }} {{ index .m \"inner\" \"x\" }} {{ index .m \"nope\" }}|{{ index .nums 0 }}", "b deep |1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.text, Data()), c.want) << c.text;
}

TEST(TemplateSyntax, ParseErrorsNameTemplateAndLine) {
  const Case cases[] = {
      {"a\nb\n{{ foo }}", "template: t:3: function \"foo\" not defined"},
      {"{{ if .x }}\n\n", "template: t:3: unexpected EOF"},
      {"x\n{{ end }}", "template: t:2: unexpected {{end}}"},
      {"{{ else }}", "template: t:1: unexpected {{else}}"},
      {"{{ range .x }}{{ else }}{{ else }}{{ end }}", "template: t:1: expected {{end}}; found {{else}}"},
      {"{{ if }}{{ end }}", "template: t:1: missing value for if"},
      {"{{ }}", "template: t:1: missing value for command"},
      {"a\n{{ .x", "template: t:2: unclosed action"},
      {"{{ \"abc }}", "template: t:1: unterminated quoted string"},
      {"{{ /* never closed }}", "template: t:1: unclosed comment"},
      {"{{ /* c */ .x }}", "template: t:1: comment ends before closing delimiter"},
      {"{{ .x 1 }}", "template: t:1: can't give argument to non-function"},
      {"{{ .x | .y }}", "template: t:1: can't give argument to non-function"},
      {"{{ not }}", "template: t:1: wrong number of args for not: want 1 got 0"},
      {"{{ ne 1 2 3 }}", "template: t:1: wrong number of args for ne: want 2 got 3"},
      {"{{ eq (not) 1 }}", "template: t:1: wrong number of args for not: want 1 got 0"},
      {"{{ $x := 1 }}", "template: t:1: undefined variable \"$x\""},
      {"{{ template \"x\" }}", "template: t:1: {{template}} is not supported"},
      {"{{ 1.5 }}", "template: t:1: floating-point numbers are not supported"},
      {"{{ 99999999999999999999 }}", "template: t:1: bad number syntax: \"99999999999999999999\""},
      {"{{ .x # }}", "template: t:1: unexpected \"#\" in command"},
      {"{{ (len .x }}", "template: t:1: unclosed left paren"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().Text(), c.want) << c.text;
  }
}

TEST(TemplateSyntax, NestingIsBounded) {
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "{{ if .t }}";
  auto t = Template::Parse("t", deep);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "template: t:1: template nesting too deep");

  std::string parens = "{{ " + std::string(1000, '(') + "1" + std::string(1000, ')') + " }}";
  EXPECT_FALSE(Template::Parse("t", parens).has_value());
}

TEST(TemplateExecute, ErrorsLeaveOutputUntouched) {
  const Case cases[] = {
      {"ok {{ .s.x }}", "template: t:1: executing \"t\" at <.s.x>: can't evaluate field x in type string"},
      {"{{ index .list 5 }}", "template: t:1: executing \"t\" at <index .list 5>: index out of range: 5"},
      {"{{ index .list \"a\" }}",
       "template: t:1: executing \"t\" at <index .list \"a\">: cannot index list with string"},
      {"{{ eq .list 1 }}", "template: t:1: executing \"t\" at <eq .list 1>: non-comparable type"},
      {"{{ eq .s 1 }}", "template: t:1: executing \"t\" at <eq .s 1>: incompatible types for comparison"},
      {"{{ lt .t .f }}", "template: t:1: executing \"t\" at <lt .t .f>: invalid type for comparison"},
      {"{{ len .n }}", "template: t:1: executing \"t\" at <len .n>: len of type int"},
      {"\n{{ range .s }}{{ end }}", "template: t:2: executing \"t\" at <range .s>: range can't iterate over string"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Text();
    std::string out = "keep";
    auto st = t->Execute(out, Data());
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(out, "keep") << c.text;
  }
}

TEST(TemplateExecute, LimitsStopRunawayTemplates) {
  // Ten nested ranges over three items: 59049 inner runs.
  std::string text;
  for (int i = 0; i < 10; ++i) text += "{{ range $.list }}";
  text += "x";
  for (int i = 0; i < 10; ++i) text += "{{ end }}";
  auto t = Template::Parse("t", text);
  ASSERT_TRUE(t.has_value()) << t.error().Text();

  std::string out;
  auto st = t->Execute(out, Data(), Limits{.max_output = 1000, .max_steps = 1'000'000});
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("output too large"), std::string::npos) << st.error().Text();
  st = t->Execute(out, Data(), Limits{.max_output = 1 << 20, .max_steps = 1000});
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("too many steps"), std::string::npos) << st.error().Text();
  EXPECT_TRUE(out.empty());

  ASSERT_TRUE(t->Execute(out, Data()).has_value());
  EXPECT_EQ(out.size(), 59049u);
}

}  // namespace
}  // namespace lantora::platform::htmltemplate
