// The escapers that make a value safe for one place in a page. Each appends
// to `out`.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/htmltemplate/template.h"

namespace lantora::platform::htmltemplate::detail {

// Element text, RCDATA and quoted attribute values: & < > " ' and NUL.
void EscapeHTML(std::string& out, std::string_view s);
// Unquoted attribute values: also white space, = and `.
void EscapeHTMLUnquoted(std::string& out, std::string_view s);

// Whether a URL's scheme is one a page may link to (http, https, mailto or
// none at all).
bool IsSafeURL(std::string_view s);
// Percent-encodes what may not stand in a URL, keeping its structure and any
// existing escapes.
void NormalizeURL(std::string& out, std::string_view s);
// Percent-encodes everything but unreserved characters (query values).
void EscapeURLQuery(std::string& out, std::string_view s);

// The body of a JS string (or template literal): no quote, backslash,
// "</script" or "${" can come out of it.
void EscapeJSString(std::string& out, std::string_view s);
// The body of a JS regexp literal, matching s literally.
void EscapeJSRegexp(std::string& out, std::string_view s);
// A JS expression: the value as JSON, with <, > and & escaped in strings.
void WriteJSValue(std::string& out, const Value& v);

// The plain text of a value: strings as they are, numbers in decimal, lists
// as [a b], maps as map[k:v], absent as nothing.
void PrintValue(std::string& out, const Value& v);

}  // namespace lantora::platform::htmltemplate::detail
