/*
 * Exercises the template engine from the outside, through Parse and Execute. Most tests are tables
 * that pair a template with the output or the error text it must give, run in a loop that prints
 * the template on a mismatch. Data supplies the shared values and Render folds both kinds of
 * failure into a string, so that one comparison covers parsing, running and output. Syntax and
 * functions come first, then errors and limits during a run, and last the escaping, where data
 * tries to leave its place in the page.
 */
#include "internal/platform/htmltemplate/template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/support/matchers/matchers.h"

namespace lantora::platform::htmltemplate {
namespace {

using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::HasSubstr;

// Shared input with true and false examples of the value kinds. The key "missing" is left out on
// purpose, as many cases use it for an absent value. Sizes matter too: list has three items and m
// two entries, and the expected lengths, the failing indexes and the run count of the nested
// ranges depend on them.
Value Data() {
  // The string literals reach Value through its const char* constructor. Without it C++ would
  // prefer the built-in conversion from pointer to bool, and "hello" would become true.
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

// Returns errors as marked text in place of the output, so a template that fails by accident shows
// its message in the failed comparison. The template is called "t", the name that then appears in
// messages.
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
  // The rendered output in some tables and the error message in others, depending on the loop that
  // reads it.
  std::string_view want;
};

// One small template for each piece of the language, with its whole output compared, white space
// included.
TEST(TemplateSyntax, Constructs) {
  // Some results need a second look. A missing key prints nothing, even with a further field
  // behind it, so two of them around a bar leave "|". In the else-if chain .f and .zero are false
  // and .n is 3, so the third branch runs and prints its own text "3". The character 'a' is the
  // number 97 and 0x1F prints as 31. Inside "with .m" dot is the map, which is why the case
  // reaches n through $.n.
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
  // EXPECT keeps the loop going after a mismatch, and the streamed template tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(Render(c.text, Data()), c.want) << c.text;
}

TEST(TemplateSyntax, TruthAndFunctions) {
  // Among numbers only zero is false, so -7 counts as true. "and .zero .s" gives 0, the argument
  // that decided, and "or .zero .empty" gives the last one, an empty string, so nothing follows
  // the final bar. List index 9 is past the three items and would fail the run; it may stand there
  // because evaluation stops before it. The unknown key "nope" prints nothing, which leaves the
  // space before the bar in "b deep |1".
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

// Checks the wording and the line of syntax errors, since the message is what a template's writer
// has to go by.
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
    EXPECT_THAT(t, HasErrorText(c.want)) << c.text;
  }
}

// Nesting depth has to be refused with an ordinary error, since unbounded recursion could exhaust
// the stack.
TEST(TemplateSyntax, NestingIsBounded) {
  std::string deep;
  // None of these ifs is closed, so the expected message also shows that depth is checked on the
  // way down: otherwise the missing ends would be reported.
  for (int i = 0; i < 1000; ++i) deep += "{{ if .t }}";
  auto t = Template::Parse("t", deep);
  EXPECT_THAT(t, HasErrorText("template: t:1: template nesting too deep"));

  // These parentheses all balance, so nothing is left open this time. Just the refusal is checked,
  // not its wording.
  std::string parens = "{{ " + std::string(1000, '(') + "1" + std::string(1000, ')') + " }}";
  EXPECT_FALSE(Template::Parse("t", parens).has_value());
}

// These templates parse well and fail on the data they meet, so the error comes from Execute.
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
    // ASSERT and not EXPECT, because t is dereferenced just below and holds no template if parsing
    // failed.
    ASSERT_THAT(t, IsOk()) << c.text;
    // Text that was there before the run; it must survive the failure unchanged.
    std::string out = "keep";
    auto st = t->Execute(out, Data());
    EXPECT_THAT(st, HasErrorText(c.want)) << c.text;
    EXPECT_EQ(out, "keep") << c.text;
  }
}

TEST(TemplateExecute, LimitsStopRunawayTemplates) {
  // Ten nested ranges over three items: 59049 inner runs.
  std::string text;
  // The ranges use $.list because dot is a string inside the outer range, and a field of a string
  // would be an error.
  for (int i = 0; i < 10; ++i) text += "{{ range $.list }}";
  text += "x";
  for (int i = 0; i < 10; ++i) text += "{{ end }}";
  auto t = Template::Parse("t", text);
  ASSERT_THAT(t, IsOk());

  std::string out;
  // One byte comes out per inner run, so 1000 bytes are passed early, after roughly 2000 steps.
  // That is far below the step limit given here, so the output limit has to be the one that trips.
  auto st = t->Execute(out, Data(), Limits{.max_output = 1000, .max_steps = 1'000'000});
  EXPECT_THAT(st, HasErrorText(HasSubstr("output too large")));
  // Now the other way round: 1000 steps are used up after some 500 bytes, well short of 1 << 20.
  st = t->Execute(out, Data(), Limits{.max_output = 1 << 20, .max_steps = 1000});
  EXPECT_THAT(st, HasErrorText(HasSubstr("too many steps")));
  EXPECT_TRUE(out.empty());

  // The full run takes 118097 steps: 59049 for the text, and two for each of the 29524 range
  // visits, one for the node and one for its command. The default limits leave ample room for
  // that.
  ASSERT_TRUE(t->Execute(out, Data()).has_value());
  // 3 to the power of 10 is 59049, one x each. The count is exact because both failed runs left
  // out empty.
  EXPECT_EQ(out.size(), 59049u);
}

// Every escaping context, each with data built to break out of it.
TEST(TemplateEscaping, HostileDataStaysData) {
  struct EscCase {
    std::string_view text;
    // A view with its own length, since one case contains a NUL byte that would end a C string
    // early.
    std::string_view x;
    std::string_view want;
  };
  // The same data is treated differently by place. In a whole URL the separators keep their
  // meaning, so & only becomes &amp;, but after "?q=" it is plain data and becomes %26. An empty
  // regexp is written as (?:), because // would start a comment. In "1 /{{.x}}/ 2" the slash
  // divides, so a quoted JSON string comes out instead of a pattern. The expected replacement
  // character EF BF BD is split from the following "b", a hex digit that would otherwise extend
  // the \xBD escape.
  const EscCase cases[] = {
      // Element text and RCDATA.
      {"<p>{{.x}}</p>", "<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"<p>{{.x}}</p>", std::string_view("a&'\"\0b", 6),
       "<p>a&amp;&#39;&#34;\xEF\xBF\xBD"
       "b</p>"},
      {"<title>{{.x}}</title>", "</title><script>", "<title>&lt;/title&gt;&lt;script&gt;</title>"},
      {"<textarea>{{.x}}</textarea>", "</textarea><b>", "<textarea>&lt;/textarea&gt;&lt;b&gt;</textarea>"},
      // Attribute values, quoted either way and unquoted.
      {"<p title=\"{{.x}}\">", "\"><img src=x onerror=alert(1)>",
       "<p title=\"&#34;&gt;&lt;img src=x onerror=alert(1)&gt;\">"},
      {"<p title='{{.x}}'>", "' onmouseover='alert(1)", "<p title='&#39; onmouseover=&#39;alert(1)'>"},
      {"<p title={{.x}}>", "a onmouseover=alert(1)", "<p title=a&#32;onmouseover&#61;alert(1)>"},
      {"<p title= {{.x}}>", "a\tb`c", "<p title= a&#9;b&#96;c>"},
      // URL attributes: the scheme is filtered, the rest encoded.
      {"<a href=\"{{.x}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.x}}\">", " JavaScript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.x}}\">", "data:text/html,<script>", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.x}}\">", "vbscript:msgbox", "<a href=\"#ZgotmplZ\">"},
      {"<img src=\"{{.x}}\">", "javascript:alert(1)", "<img src=\"#ZgotmplZ\">"},
      {"<form action=\"{{.x}}\"><button formaction=\"{{.x}}\">", "javascript:1",
       "<form action=\"#ZgotmplZ\"><button formaction=\"#ZgotmplZ\">"},
      {"<a data-href=\"{{.x}}\"><a xlink:href=\"{{.x}}\">", "javascript:1",
       "<a data-href=\"#ZgotmplZ\"><a xlink:href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.x}}\">", "https://ex.com/a b?q=\"x\"&y=<1>",
       "<a href=\"https://ex.com/a%20b?q=%22x%22&amp;y=%3C1%3E\">"},
      {"<a href=\"{{.x}}\">", "mailto:a@b.example", "<a href=\"mailto:a@b.example\">"},
      {"<a href=\"{{.x}}\">", "/relative/a:b?c=%41", "<a href=\"/relative/a:b?c=%41\">"},
      {"<a href=\"/p/{{.x}}\">", "javascript:x'y", "<a href=\"/p/javascript:x%27y\">"},
      {"<a href=\"/p?q={{.x}}\">", "a&b=c d#e", "<a href=\"/p?q=a%26b%3Dc%20d%23e\">"},
      {"<a href={{.x}}>", "http://x/ onclick=alert(1)", "<a href=http://x/%20onclick&#61;alert%281%29>"},
      // Scripts: JSON values outside quotes, JS string escapes inside.
      {"<script>var a = {{.x}};</script>", "</script><script>alert(1)</script>",
       "<script>var a = \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";</script>"},
      {"<script>var a = \"{{.x}}\";</script>", "\"; alert(1); //",
       "<script>var a = \"\\u0022; alert(1); \\/\\/\";</script>"},
      {"<script>var a = '{{.x}}';</script>", "\\'; alert(1)", "<script>var a = '\\\\\\u0027; alert(1)';</script>"},
      {"<script>var a = `{{.x}}`;</script>", "${alert(1)}`", "<script>var a = `\\u0024{alert(1)}\\u0060`;</script>"},
      {"<script>var a = `${ {{.x}} }`;</script>", "alert(1)", "<script>var a = `${ \"alert(1)\" }`;</script>"},
      {"<script>var a = /{{.x}}/;</script>", ".*/; alert(1)", "<script>var a = /\\.\\*\\/; alert\\(1\\)/;</script>"},
      {"<script>var a = /{{.x}}/;</script>", "", "<script>var a = /(?:)/;</script>"},
      {"<script>var a = 1 /{{.x}}/ 2;</script>", "3", "<script>var a = 1 /\"3\"/ 2;</script>"},
      {"<script>x = a < {{.x}}</script>", "\u2028", "<script>x = a < \"\\u2028\"</script>"},
      // Event handlers are JS inside an attribute; entities count as the
      // characters they stand for.
      {"<a onclick=\"f({{.x}})\">", "'); alert(1); ('", "<a onclick=\"f(&#34;\\u0027); alert(1); (\\u0027&#34;)\">"},
      {"<a onclick=\"f(&quot;{{.x}}&quot;)\">", "\"+alert(1)+\"",
       "<a onclick=\"f(&quot;\\u0022\\u002balert(1)\\u002b\\u0022&quot;)\">"},
      // Style sheets and HTML-bearing attributes are refused.
      {"<style>p { color: {{.x}} }</style>", "red} body{background:url(javascript:1)",
       "<style>p { color: ZgotmplZ }</style>"},
      {"<p style=\"color: {{.x}}\">", "red; background: url(x)", "<p style=\"color: ZgotmplZ\">"},
      {"<iframe srcdoc=\"{{.x}}\">", "<script>alert(1)</script>", "<iframe srcdoc=\"ZgotmplZ\">"},
      // Comments drop the action's output.
      {"<!-- {{.x}} -->", "--><script>alert(1)</script>", "<!--  -->"},
      {"<script>/* {{.x}} */ // {{.x}}\n</script>", "*/alert(1)", "<script>/*  */ // \n</script>"},
  };
  for (const auto& c : cases) {
    // Building the std::string from the view keeps its length, so the NUL byte reaches the
    // escaper.
    EXPECT_EQ(Render(c.text, Value(Value::Map{{"x", std::string(c.x)}})), c.want) << c.text;
  }
}

// Looks at values whose JS form depends on their type, and at how that form joins the script text
// around it.
TEST(TemplateEscaping, NonStringValuesInScripts) {
  Value data(Value::Map{{"n", -1},
                        {"t", true},
                        {"l", Value::List{Value("a<"), Value(2)}},
                        {"m", Value::Map{{"k", Value::Strings({"v"})}}}});
  // The spaces around numbers, booleans and null keep them from merging with their neighbours:
  // a-{{.n}} with -1 would read a--1, a decrement, and return{{.t}} would become the name
  // returntrue. After "z = " there are two spaces, one from the template and one from the value.
  EXPECT_EQ(Render("<script>x = a-{{.n}}; y = return{{.t}}; z = {{.missing}};</script>", data),
            "<script>x = a- -1 ; y = return true ; z =  null ;</script>");
  // Lists and maps come out as JSON without padding, and the < in a nested string is escaped just
  // as it is at the top level.
  EXPECT_EQ(Render("<script>var l = {{.l}}, m = {{.m}};</script>", data),
            "<script>var l = [\"a\\u003c\",2], m = {\"k\":[\"v\"]};</script>");
}

TEST(TemplateEscaping, ControlActionsAcrossContexts) {
  // The space in x makes the context visible: it stays as it is in a quoted attribute, turns into
  // &#32; in an unquoted one and into %20 in a URL query.
  Value data(Value::Map{{"t", true}, {"f", false}, {"x", "a b"}, {"l", Value::Strings({"1", "2"})}});
  // Branches are allowed as long as they end in the same kind of place. /a and /b both stop in a
  // URL path, so the ?q= after them is understood. A skipped attribute leaves its surrounding
  // spaces, hence the two in "<input  disabled>". The range without commas yields "1""2": the
  // values are escaped one by one, and whether the script makes sense is up to the template.
  const Case cases[] = {
      {"<input type=\"checkbox\" {{if .t}}checked{{end}}>", "<input type=\"checkbox\" checked>"},
      {"<input {{if .f}}checked{{end}} {{if .t}}disabled{{end}}>", "<input  disabled>"},
      {"<div {{if .t}}hidden {{end}}class=\"{{.x}}\">", "<div hidden class=\"a b\">"},
      {"<a href=\"{{if .t}}/a{{else}}/b{{end}}?q={{.x}}\">", "<a href=\"/a?q=a%20b\">"},
      {"<p title={{if .t}}{{.x}}{{end}}>", "<p title=a&#32;b>"},
      {"<script>var a = [{{range .l}}{{.}},{{end}}];</script>", "<script>var a = [\"1\",\"2\",];</script>"},
      {"<script>var a = {{range .l}}{{.}}{{end}};</script>", "<script>var a = \"1\"\"2\";</script>"},
      {"<ul>{{range .l}}<li class=\"{{.}}\">{{.}}</li>{{end}}</ul>",
       "<ul><li class=\"1\">1</li><li class=\"2\">2</li></ul>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.text, data), c.want) << c.text;
}

// Places where no escaping helps are refused before any data is seen.
TEST(TemplateEscaping, UnsafeContextsFailAtParse) {
  // Several cases turn on a place that depends on the data. After {{if .t}}/a?{{end}} the value
  // stands in the query or at the start of the URL, and these need different encoding. A range
  // over {{.}}? is in the path on its first pass and in the query on the second. After a the slash
  // divides, after ( it opens a regexp. An if without else is compared with its skipped branch,
  // which is why opening a tag inside it ends in two contexts.
  const Case cases[] = {
      {"<{{.x}}>", "template: t:1: {{.x}} appears in an unsafe context: tag name"},
      {"</{{.x}}>", "template: t:1: {{.x}} appears in an unsafe context: tag name"},
      {"<a{{.x}}>", "template: t:1: {{.x}} appears in an unsafe context: tag name"},
      {"<sc{{if .t}}ript{{end}}>", "template: t:1: {{if .t}} appears in an unsafe context: tag name"},
      {"<a {{.x}}>", "template: t:1: {{.x}} appears in an unsafe context: attribute name"},
      {"<a\nhref{{.x}}>", "template: t:2: {{.x}} appears in an unsafe context: attribute name"},
      {"<a href {{.x}}>", "template: t:1: {{.x}} appears in an unsafe context: attribute name"},
      {"<a {{if .t}}on{{end}}click=\"{{.x}}\">", "template: t:1: attribute name split by a template action"},
      {"<a {{if .t}}href{{end}}=\"{{.x}}\">",
       "template: t:1: attribute value after an attribute name that a branch leaves out"},
      {"<a \"x\"=1>", "template: t:1: \"\\\"x\\\"\" in attribute name"},
      {"<p title={{.x}}=a>", "template: t:1: \"=\" in unquoted attribute value: \"=a\""},
      {"{{if .t}}<a href=\"{{end}}\">",
       "template: t:1: {{if}} branches end in different contexts: {URL double-quoted} vs {text}"},
      {"<a href=\"{{range .l}}{{.}}?{{end}}\">", "template: t:1: {{.}} appears in an ambiguous context within a URL"},
      {"<p>\n{{range .l}}<a title=\"{{end}}",
       "template: t:2: {{range}} branches end in different contexts: {text} vs {attribute value double-quoted}"},
      {"<a href=\"{{if .t}}/a?{{end}}{{.x}}\">", "template: t:1: {{.x}} appears in an ambiguous context within a URL"},
      {"<script>x = {{if .t}}a{{else}}({{end}}/1/</script>",
       "template: t:1: '/' could start a division or regexp: \"/1/\""},
      {"<script>s = '\\{{.x}}'</script>", "template: t:1: unfinished escape sequence in JS string"},
      {"<script>s = \"</scr{{.x}}\"</script>", "template: t:1: end tag split by a template action"},
      {"<title>a <{{.x}}</title>", "template: t:1: end tag split by a template action"},
      {"<p>\n<a href=\"x", "template: t:2: ends in a non-text context: {URL double-quoted path}"},
      {"<script>var a = 1;", "template: t:1: ends in a non-text context: {JS in <script>}"},
  };
  for (const auto& c : cases) {
    // Execute is not called in this test, so these errors can come from Parse alone.
    auto t = Template::Parse("t", c.text);
    EXPECT_THAT(t, HasErrorText(c.want)) << c.text;
  }
}

}  // namespace
}  // namespace lantora::platform::htmltemplate
