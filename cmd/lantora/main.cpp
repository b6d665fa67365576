#include <unistd.h>

#include <cstdlib>

#include "cmd/lantora/runloop.h"

int main(int argc, char** argv) {
  // Never destroyed: the signal watcher thread may still be offering a
  // signal while main returns.
  static auto* const signals = new lantora::cmd::SignalQueue();
  lantora::cmd::NotifySignals(*signals);
  std::vector<std::string> args(argv, argv + argc);
  namespace log = lantora::platform::log;
  const char* journal = std::getenv("JOURNAL_STREAM");
  bool toJournal = journal != nullptr && log::IsJournalStream(STDOUT_FILENO, journal);
  return lantora::cmd::runLoop(args, lantora::config::types::ProcessEnvironment(),
                               std::make_shared<log::FdSink>(STDOUT_FILENO, toJournal), *signals);
}
