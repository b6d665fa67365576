// lantora-cel: tries a login expression against sample variables with the
// daemon's own compiler environment.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace lantora::celtool {

// Run executes the command line (without the program name); it writes the
// result as JSON to out, errors to err, and returns the exit code.
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace lantora::celtool
