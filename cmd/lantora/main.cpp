#include <unistd.h>

#include <cstdlib>

#include "cmd/lantora/runloop.h"

int main(int argc, char** argv) {
  lantora::cmd::SignalQueue signals;
  lantora::cmd::NotifySignals(signals);
  std::vector<std::string> args(argv, argv + argc);
  namespace log = lantora::platform::log;
  const char* journal = std::getenv("JOURNAL_STREAM");
  bool toJournal = journal != nullptr && log::IsJournalStream(STDOUT_FILENO, journal);
  return lantora::cmd::runLoop(args, lantora::config::types::ProcessEnvironment(),
                               std::make_shared<log::FdSink>(STDOUT_FILENO, toJournal), signals);
}
