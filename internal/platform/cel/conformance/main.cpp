// cel_conformance runs the conformance test files of a folder:
//   cel_conformance <folder> [-v]
#include <cstdio>
#include <string>

#include "internal/platform/cel/conformance/runner.h"

// Passes the folder to RunFolder and prints the Summary, preceded under -v by a FAIL line for each
// failure. The exit status is 0 when no case failed, 1 when some did, and 2 for a missing argument
// or a failed read.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder of .textproto files> [-v]\n", argv[0]);
    return 2;
  }
  bool verbose = argc > 2 && std::string(argv[2]) == "-v";
  auto reports = lantora::platform::cel::conformance::RunFolder(argv[1]);
  if (!reports) {
    std::fprintf(stderr, "%s\n", reports.error().Text().c_str());
    return 2;
  }
  int failed = 0;
  for (const auto& r : *reports) {
    failed += r.failed;
    if (verbose) {
      for (const auto& f : r.failures) std::printf("FAIL %s: %s\n", r.file.c_str(), f.c_str());
    }
  }
  std::printf("%s", lantora::platform::cel::conformance::Summary(*reports).c_str());
  return failed ? 1 : 0;
}
