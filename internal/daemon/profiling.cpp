/*
 * Reads the running process's own state and turns it into output that profiling tools parse.
 * Symbol lookups try a table built once from the executable's ELF symbols, then ask the dynamic
 * linker. A CPU profile travels through a temporary file, and the profiler's closing report is
 * taken off standard error through a pipe and logged. A thread trace polls /proc and folds
 * consecutive samples with the same label into spans. Only the CPU profile takes a lock; a trace
 * keeps its state in locals.
 */
#include "internal/daemon/profiling.h"

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "internal/platform/sync/mutex.h"

namespace lantora::daemon::profiling {

namespace {

// Copies until end of file instead of asking for a size first, because /proc files report a size
// of zero. A file that cannot be opened gives the same empty string as an empty one.
std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The function symbols of the executable itself, so that functions that are
// not exported (most of the daemon) resolve too.
class ExecutableSymbols {
 public:
  // The first caller builds the table while concurrent callers wait. It does not change
  // afterwards, so lookups need no lock.
  static const ExecutableSymbols& Get() {
    static const ExecutableSymbols symbols;
    return symbols;
  }

  // The name of the function holding the runtime address, or "".
  std::string_view Lookup(uintptr_t addr) const {
    if (addr < bias_) return {};
    uint64_t v = addr - bias_;
    // The entry before the first function that starts after v is the last one starting at or below
    // v. With functions at 0x1000 (size 0x20) and 0x1040, v = 0x101f steps back to 0x1000 and
    // matches; v = 0x1020 reaches the same entry but lies past its end and gives "".
    auto it = std::upper_bound(funcs_.begin(), funcs_.end(), v, [](uint64_t a, const Func& f) { return a < f.start; });
    if (it == funcs_.begin()) return {};
    --it;
    if (v >= it->start + std::max<uint64_t>(it->size, 1)) return {};
    return std::string_view(names_).substr(it->name, it->nameLen);
  }

 private:
  struct Func {
    uint64_t start, size;
    size_t name, nameLen;
  };

  ExecutableSymbols() {
    // A position-independent executable is loaded at an address chosen at run time; dlpi_addr is
    // the offset to subtract to get back to the addresses in its symbol table.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* self) {
          static_cast<ExecutableSymbols*>(self)->bias_ = info->dlpi_addr;
          return 1;  // the first object is the executable
        },
        this);
    std::string image = readFile("/proc/self/exe");
    // Each early return leaves funcs_ empty, as does a stripped executable, so Lookup finds
    // nothing and symbolName falls back to dladdr.
    if (image.size() < sizeof(Elf64_Ehdr)) return;
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(image.data());
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) return;
    if (eh->e_shoff == 0 || eh->e_shoff + uint64_t(eh->e_shnum) * sizeof(Elf64_Shdr) > image.size()) return;
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + eh->e_shoff);
    for (size_t i = 0; i < eh->e_shnum; ++i) {
      const Elf64_Shdr& sym = sections[i];
      if (sym.sh_type != SHT_SYMTAB || sym.sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& str = sections[sym.sh_link];
      if (sym.sh_offset + sym.sh_size > image.size() || str.sh_offset + str.sh_size > image.size()) continue;
      names_.assign(image.data() + str.sh_offset, str.sh_size);
      const auto* syms = reinterpret_cast<const Elf64_Sym*>(image.data() + sym.sh_offset);
      for (size_t k = 0; k < sym.sh_size / sizeof(Elf64_Sym); ++k) {
        const Elf64_Sym& s = syms[k];
        if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_value == 0 || s.st_name >= names_.size()) continue;
        funcs_.push_back({s.st_value, s.st_size, s.st_name, std::strlen(names_.c_str() + s.st_name)});
      }
    }
    std::sort(funcs_.begin(), funcs_.end(), [](const Func& a, const Func& b) { return a.start < b.start; });
  }

  uintptr_t bias_ = 0;
  std::string names_;
  std::vector<Func> funcs_;
};

std::string symbolName(uintptr_t addr) {
  if (auto name = ExecutableSymbols::Get().Lookup(addr); !name.empty()) return std::string(name);
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(addr), &info) != 0 && info.dli_sname != nullptr) return info.dli_sname;
  return {};
}

// One CPU profile at a time: the profiler and standard error are the
// process's.
constinit platform::sync::Mutex gProfileMu;

// Runs fn with the process's standard error going into a pipe and returns
// what was written to it meanwhile (a short report: more than the pipe holds
// is dropped rather than waited for).
std::string captureStandardError(const std::function<void()>& fn) {
  // Nobody reads until fn has returned, so a blocking write to a full pipe would hang.
  // Non-blocking reads also end the loop below if some other descriptor keeps the write end open.
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    fn();
    return {};
  }
  // Text buffered earlier belongs to the real standard error; the flush after fn likewise pushes
  // its output into the pipe before the descriptor is put back.
  std::fflush(stderr);
  int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved < 0 || dup2(p[1], STDERR_FILENO) < 0) {
    if (saved >= 0) close(saved);
    close(p[0]);
    close(p[1]);
    fn();
    return {};
  }
  fn();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(p[0]);
  return out;
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

struct ThreadSample {
  std::string name;
  char state = '?';
  uint64_t ticks = 0;  // user + system CPU time in clock ticks
};

// One reading of /proc/self/task/<tid>/stat for every thread but the caller
// (which is always running while it reads).
std::map<int, ThreadSample> sampleThreads() {
  std::map<int, ThreadSample> out;
  const int self = int(gettid());
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    int tid = 0;
    auto [end, ec] = std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), tid);
    if (ec != std::errc() || *end != '\0' || tid == self) continue;
    std::string stat = readFile(fmt::format("/proc/self/task/{}/stat", tid).c_str());
    // The thread name may itself contain spaces and parentheses, so it runs from the first '(' to
    // the last ')'. In "7 (a) b) S 1" the name is "a) b" and the remaining fields begin at S.
    auto open = stat.find('('), close = stat.rfind(')');
    // A thread may end between the directory listing and this read; its stat then comes back empty
    // and it is left out.
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    ThreadSample s;
    s.name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    // Counted from the state, the third field of the line, so index 11 is utime (the 14th) and
    // index 12 is stime (the 15th).
    std::vector<std::string> fields;
    while (rest >> field && fields.size() < 13) fields.push_back(field);
    if (fields.size() < 13) continue;
    s.state = fields[0].empty() ? '?' : fields[0][0];
    s.ticks = std::strtoull(fields[11].c_str(), nullptr, 10) + std::strtoull(fields[12].c_str(), nullptr, 10);
    out.emplace(tid, std::move(s));
  }
  closedir(dir);
  return out;
}

}  // namespace

std::string CommandLine() {
  std::string args = readFile("/proc/self/cmdline");
  if (!args.empty() && args.back() == '\0') args.pop_back();
  return args;
}

std::string LookupSymbols(std::string_view addresses) {
  std::string out = "num_symbols: 1\n";
  while (!addresses.empty()) {
    auto plus = addresses.find('+');
    std::string_view word = addresses.substr(0, plus);
    addresses = plus == std::string_view::npos ? std::string_view() : addresses.substr(plus + 1);
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' ')) word.remove_suffix(1);
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    uint64_t pc = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), pc, 16);
    // A bad entry does not end the list: in "0x1f+zz+0", 0x1f is looked up, zz fails to parse and
    // 0 is skipped.
    if (ec != std::errc() || end != word.data() + word.size() || pc == 0) continue;
    if (std::string name = symbolName(uintptr_t(pc)); !name.empty()) out += fmt::format("{:#x} {}\n", pc, name);
  }
  return out;
}

Result<std::string> CPUProfile(const Context& ctx, std::chrono::nanoseconds d, const platform::log::Logger& logger) {
  // A second request fails at once instead of queueing. adopt_lock then hands the mutex already
  // held to the guard, which releases it on each return.
  if (!gProfileMu.try_lock()) return Fail("a CPU profile is already being taken");
  platform::sync::MutexLock lock(gProfileMu, std::adopt_lock);
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/lantora-cpu-XXXXXX";
  // mkstemp fills in the Xs in place and creates the file, which reserves the name; the profiler
  // opens the path itself.
  int fd = mkstemp(path.data());
  if (fd < 0) return Fail("create profile file: {}", std::strerror(errno));
  close(fd);
  if (ProfilerStart(path.c_str()) == 0) {
    unlink(path.c_str());
    return Fail("the profiler did not start");
  }
  (void)ctx.WaitFor(d);  // an early end still returns what was sampled so far
  // gperftools writes "PROFILE: interrupts/evictions/bytes = ..." there.
  std::string report = captureStandardError([] { ProfilerStop(); });
  // What other threads wrote to standard error during the capture is in the report too. Logging
  // waits until the descriptor is restored, so a logger writing there is not captured.
  for (size_t start = 0; start < report.size();) {
    size_t end = report.find('\n', start);
    if (end == std::string::npos) end = report.size();
    std::string_view line = std::string_view(report).substr(start, end - start);
    if (!line.empty()) logger.Info("cpu profile stopped", platform::log::String("profiler", std::string(line)));
    start = end + 1;
  }
  std::string profile = readFile(path.c_str());
  unlink(path.c_str());
  if (profile.empty()) return Fail("the profiler wrote no profile");
  return profile;
}

Result<std::string> ThreadTrace(const Context& ctx, std::chrono::nanoseconds d) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto end = start + d;
  const int pid = getpid();
  const long hz = sysconf(_SC_CLK_TCK);
  auto micros = [&](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t - start).count();
  };

  struct Span {
    std::string name;  // "" while the thread sleeps
    Clock::time_point since;
    uint64_t ticksAtStart = 0;
  };
  std::map<int, ThreadSample> last;
  std::map<int, Span> open;
  std::map<int, std::string> names;
  std::string events;
  auto closeSpan = [&](int tid, Span& s, Clock::time_point at, uint64_t ticks) {
    // Sleeping spans are tracked so that waking shows up as a change of label, but they produce no
    // event.
    if (s.name.empty()) return;
    // At 100 ticks a second, going from 40 to 43 ticks gives 3 * 1000 / 100 = 30 ms.
    double cpuMs = hz > 0 ? double(ticks - s.ticksAtStart) * 1000.0 / double(hz) : 0;
    events += fmt::format(
        R"({{"name":{},"cat":"thread","ph":"X","ts":{},"dur":{},"pid":{},"tid":{},"args":{{"cpu_ms":{}}}}},)"
        "\n",
        jsonString(s.name), micros(s.since), std::max<int64_t>(micros(at) - micros(s.since), 1), pid, tid, cpuMs);
  };

  for (;;) {
    const auto now = Clock::now();
    auto sample = sampleThreads();
    if (sample.empty()) return Fail("the threads of the process cannot be read");
    for (auto& [tid, s] : sample) {
      names[tid] = s.name;
      auto prev = last.find(tid);
      // The state is only a snapshot, so a thread found asleep still counts as running if its CPU
      // time grew since the previous sample. A thread seen for the first time has only its state
      // to go by.
      bool ran = s.state == 'R' || (prev != last.end() && s.ticks > prev->second.ticks);
      std::string label = ran ? "running" : s.state == 'D' ? "uninterruptible wait" : "";
      auto it = open.find(tid);
      if (it == open.end()) {
        open.emplace(tid, Span{label, now, s.ticks});
      } else if (it->second.name != label) {
        closeSpan(tid, it->second, now, s.ticks);
        it->second = Span{label, now, s.ticks};
      }
    }
    // Threads that ended since the last sample.
    for (auto it = open.begin(); it != open.end();) {
      if (sample.contains(it->first)) {
        ++it;
        continue;
      }
      // last still holds the previous sample, which contains each thread in open, so the final
      // known tick count is found. Replacing last must therefore come after this loop.
      closeSpan(it->first, it->second, now, last[it->first].ticks);
      it = open.erase(it);
    }
    last = std::move(sample);
    // The interval counts from the start of the pass, so sampling time is not added to it, and min
    // keeps the wait from running past end. The check follows the sampling, so even a zero d takes
    // one sample.
    if (now >= end || ctx.WaitUntil(std::min(end, now + std::chrono::milliseconds(10)))) break;
  }
  const auto stop = Clock::now();
  for (auto& [tid, s] : open) closeSpan(tid, s, stop, last[tid].ticks);

  std::string out = "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n";
  out += fmt::format(R"({{"name":"process_name","ph":"M","pid":{},"args":{{"name":"lantora"}}}},)"
                     "\n",
                     pid);
  for (const auto& [tid, name] : names) {
    out += fmt::format(R"({{"name":"thread_name","ph":"M","pid":{},"tid":{},"args":{{"name":{}}}}},)"
                       "\n",
                       pid, tid, jsonString(name));
  }
  out += events;
  // The process_name line guarantees a trailing comma to cut even without events; JSON allows none
  // before the closing bracket.
  out.resize(out.size() - 2);  // the last ",\n"
  out += "\n]}\n";
  return out;
}

}  // namespace lantora::daemon::profiling
