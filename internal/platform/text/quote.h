// Double-quoted, backslash-escaped rendering of values in messages (the %q of
// message formats): printable UTF-8 stays as is, everything else is escaped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lantora::platform::text {

std::string Quote(std::string_view s);

// QuoteList renders a list as ["a" "b"].
std::string QuoteList(const std::vector<std::string>& list);

// DecodeRune reads one UTF-8 sequence at s[pos]; returns the code point and
// sets `size` (1 with -1 as result for an invalid byte).
int32_t DecodeRune(std::string_view s, size_t pos, size_t& size);

// AppendRune appends the UTF-8 encoding of code point r to out.
void AppendRune(std::string& out, uint32_t r);

// IsPrintable reports whether a code point is a graphic character or space
// (letters, marks, numbers, punctuation, symbols, U+0020).
bool IsPrintable(int32_t r);

}  // namespace lantora::platform::text
