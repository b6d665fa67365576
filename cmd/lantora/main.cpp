#include <unistd.h>

#include "cmd/lantora/runloop.h"

int main(int argc, char** argv) {
  // Never destroyed: the signal watcher thread may still be offering a
  // signal while main returns.
  static auto* const signals = new lantora::cmd::SignalQueue();
  lantora::cmd::NotifySignals(*signals);
  std::vector<std::string> args(argv, argv + argc);
  return lantora::cmd::runLoop(args, lantora::config::types::ProcessEnvironment(),
                               std::make_shared<lantora::platform::log::FdSink>(STDOUT_FILENO), *signals);
}
