// The small rules for text from outside: white space, letter case of protocol
// words, percent-escapes and relative file names. One home each, so that the
// packages cannot drift apart on them.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace lantora::platform::text {

// IsSpace reports ASCII white space: space, \t, \n, \v, \f, \r.
bool IsSpace(char c);
// TrimSpace removes ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);
// TrimOWS removes the optional white space of HTTP fields (spaces and
// horizontal tabs) at both ends.
std::string_view TrimOWS(std::string_view s);

// EqualFoldASCII compares protocol words (header names, media types, schemes)
// ignoring the case of ASCII letters only: no other byte folds, so "K" never
// matches the Kelvin sign as it would under EqualFold.
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string ToLowerASCII(std::string_view s);

// QueryUnescape decodes one key or value of a query string or form body: "+"
// is a space, "%" and two hex digits a byte. Any other "%" fails with "invalid
// URL escape %q" (the "%" and the up to two characters after it).
Result<std::string> QueryUnescape(std::string_view s);
// PathUnescape decodes a URL path the same way, but "+" stays "+".
Result<std::string> PathUnescape(std::string_view s);

// ValidRelativePath reports whether name is a file name relative to a
// directory that stays inside it: not empty, not rooted, slash-separated, no
// empty, "." or ".." element.
bool ValidRelativePath(std::string_view name);

}  // namespace lantora::platform::text
