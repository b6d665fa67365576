/*
 * Registers signal delivery before entering the run loop, which gets the full argument list,
 * process environment and standard output.
 */
#include <unistd.h>

#include "cmd/lantora/runloop.h"

int main(int argc, char** argv) {
  lantora::cmd::SignalQueue signals;
  lantora::cmd::NotifySignals(signals);
  std::vector<std::string> args(argv, argv + argc);
  return lantora::cmd::runLoop(args, lantora::config::types::ProcessEnvironment(),
                               std::make_shared<lantora::platform::log::FdSink>(STDOUT_FILENO), signals);
}
