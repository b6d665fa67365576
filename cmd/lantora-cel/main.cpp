/*
 * Runs the tool on the process's standard streams and exits with its code.
 */
#include <iostream>

#include "cmd/lantora-cel/tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return lantora::celtool::Run(args, std::cin, std::cout, std::cerr);
}
