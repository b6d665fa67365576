// Runs conformance test files (the "simple" test format in text form)
// against the engine. Cases that need protocol buffer messages are skipped.
#pragma once
#include <string>
#include <vector>

#include "internal/platform/errors/error.h"

namespace lantora::platform::cel::conformance {

struct FileReport {
  std::string file;
  int passed = 0;
  int failed = 0;
  int skipped = 0;
  std::vector<std::string> failures;  // "section/test: expr: what went wrong"
};

// RunFile runs every case of one file.
Result<FileReport> RunFile(const std::string& path);
// RunFolder runs every *.textproto file of a folder, sorted by name.
Result<std::vector<FileReport>> RunFolder(const std::string& folder);

// Summary renders one line per file plus the totals.
std::string Summary(const std::vector<FileReport>& reports);

}  // namespace lantora::platform::cel::conformance
