/*
 * Turns a level, a message and typed attributes into one finished line and hands it to a sink in a
 * single Write call. Logger::Log opens the record, then adds the attributes that With rendered
 * earlier, then those of the call, which go through AppendAttr in JSON or console syntax.
 * Rendering happens before a sink takes its mutex, so the lock covers output only. A second mutex
 * guards the process-wide default logger, which is handed out as a copy.
 */
#include "internal/platform/log/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>

#include "internal/platform/text/duration.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/text/strings.h"

namespace lantora::platform::log {
namespace {

// Merges several lambdas into one callable, so that std::visit chooses among them by overload
// resolution.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

std::string FormatTime(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // Rounding down, not toward zero, keeps millis within 0 to 999 before the epoch too: -1.5 s
  // gives secs -2 and millis 500.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // Fills the caller's own tm, so threads can format times at once; the result is UTC, as the
  // trailing Z says.
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}Z", buf, millis);
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// Plain text of a value (console format, and JSON strings).
std::string ValueText(const Value& v) {
  // A type added to Value without a matching overload fails to compile here, while JSONValue would
  // take it through its generic lambda.
  return std::visit(Overloaded{
                        [](const std::string& s) { return s; },
                        [](int64_t i) { return fmt::format("{}", i); },
                        [](uint64_t i) { return fmt::format("{}", i); },
                        [](double d) { return FormatFloat(d); },
                        [](bool b) { return std::string(b ? "true" : "false"); },
                        [](std::chrono::nanoseconds d) { return text::FormatDuration(d); },
                        [](std::chrono::system_clock::time_point t) { return FormatTime(t); },
                        [](const lantora::Error& e) { return e.Text(); },
                        [](const std::vector<std::string>& l) {
                          std::string out = "[";
                          for (size_t i = 0; i < l.size(); ++i) {
                            if (i > 0) out += ' ';
                            out += l[i];
                          }
                          return out + "]";
                        },
                        [](const RawJSON& j) { return j.text; },
                    },
                    v);
}

std::string JSONValue(const Value& v) {
  // An exact non-template overload beats the generic lambda, so numbers and booleans stay bare.
  // Strings, durations, times and errors fall through to it and become quoted text.
  return std::visit(Overloaded{
                        [](int64_t i) { return fmt::format("{}", i); },
                        [](uint64_t i) { return fmt::format("{}", i); },
                        [](double d) { return std::isfinite(d) ? fmt::format("{}", d) : JSONQuote(FormatFloat(d)); },
                        [](bool b) { return std::string(b ? "true" : "false"); },
                        [](const std::vector<std::string>& l) {
                          std::string out = "[";
                          for (size_t i = 0; i < l.size(); ++i) {
                            if (i > 0) out += ',';
                            out += JSONQuote(l[i]);
                          }
                          return out + "]";
                        },
                        [](const RawJSON& j) { return j.text; },
                        [&](const auto&) { return JSONQuote(ValueText(v)); },
                    },
                    v);
}

bool NeedsQuoting(std::string_view s) {
  // An empty text is shown as a pair of quotes, so that the value is visible after the equals
  // sign.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    size_t size = 1;
    int32_t r = text::DecodeRune(s, i, size);
    // A space or an equals sign would blur where a pair ends; a negative r means that the bytes
    // did not decode.
    if (r < 0 || r == ' ' || r == '=' || r == '"' || r == '\\' || !text::IsPrintable(r)) return true;
    i += size;
  }
  return false;
}

std::string ConsoleValue(const Value& v) {
  std::string t = ValueText(v);
  return NeedsQuoting(t) ? text::Quote(t) : t;
}

// Each attribute brings its own leading separator, so the results can be joined after the message
// without further glue. Key n with value 3 gives ,"n":3 in JSON and n=3 after a space in console
// format.
void AppendAttr(Format format, std::string& out, const Attr& a) {
  if (format == Format::JSON) {
    out += ',';
    out += JSONQuote(a.key);
    out += ':';
    out += JSONValue(a.value);
  } else {
    out += ' ';
    out += NeedsQuoting(a.key) ? text::Quote(a.key) : a.key;
    out += '=';
    out += ConsoleValue(a.value);
  }
}

// Constant-initialised: usable from the constructors and destructors of
// other static objects.
constinit sync::Mutex gDefaultMu;

// The logger is built on first use. The reference is good only while the caller holds gDefaultMu.
Logger& DefaultSlot() LANTORA_REQUIRES(gDefaultMu) {
  static Logger logger(Format::Console, Level::Info, std::make_shared<FdSink>(STDOUT_FILENO));
  return logger;
}

}  // namespace

std::string LevelName(Level level) {
  auto name = [](int base, const char* n, int v) {
    // The sign is always printed: level 2 gives INFO+2, -2 gives DEBUG+2 and -6 gives DEBUG-2.
    return v == base ? std::string(n) : fmt::format("{}{:+}", n, v - base);
  };
  int v = static_cast<int>(level);
  if (v < 0) return name(-4, "DEBUG", v);
  if (v < 4) return name(0, "INFO", v);
  if (v < 8) return name(4, "WARN", v);
  return name(8, "ERROR", v);
}

Result<Level> ParseLevel(std::string_view text) {
  std::string lower = platform::text::ToLowerASCII(text);
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  // The names other loggers use, mapped to the nearest of ours.
  std::string_view hint = "debug, info, warn or error";
  // Foreign names are still rejected; they only narrow the hint, so "warning" fails with the
  // advice to use warn.
  if (lower == "warning") hint = "warn";
  if (lower == "err" || lower == "fatal" || lower == "critical" || lower == "crit") hint = "error";
  if (lower == "information" || lower == "notice" || lower == "informational") hint = "info";
  if (lower == "trace" || lower == "verbose" || lower == "all") hint = "debug";
  return Fail("slog: level string {}: unknown name; use {}", text::Quote(text), hint);
}

std::string JSONQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t size = 1;
    int32_t r = text::DecodeRune(s, i, size);
    if (r < 0) {
      out += "\\ufffd";
    } else if (r == '"') {
      out += "\\\"";
    } else if (r == '\\') {
      out += "\\\\";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 0x20 || r == 0x2028 || r == 0x2029) {
      // U+2028 and U+2029 are legal in JSON strings but count as line ends in older JavaScript, so
      // they are escaped with the control characters.
      out += fmt::format("\\u{:04x}", r);
    } else {
      // Copies the original bytes, so valid multi-byte characters stay unescaped.
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out += '"';
  return out;
}

bool IsJournalStream(int fd, std::string_view journal_stream) {
  size_t colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  auto number = [](std::string_view digits, unsigned long long& out) {
    if (digits.empty() || digits.size() > 20) return false;
    out = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<unsigned long long>(c - '0');
    }
    return true;
  };
  unsigned long long device = 0;
  unsigned long long inode = 0;
  // For "8:1234" the device is 8 and the inode 1234. A missing part, a sign or a second colon
  // makes the text invalid.
  if (!number(journal_stream.substr(0, colon), device) || !number(journal_stream.substr(colon + 1), inode)) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // Both must match, because inode numbers are unique only within one device.
  return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

std::string_view PriorityPrefix(Level level) {
  // Tested from the top down, so a level in between takes the priority of the named level below
  // it: INFO+2 gives <6>.
  if (level >= Level::Error) return "<3>";
  if (level >= Level::Warn) return "<4>";
  if (level >= Level::Info) return "<6>";
  return "<7>";
}

void FdSink::Write(std::string_view record) {
  // Held across the whole loop, so the rest of a short write cannot be split from its start by
  // another record of this sink.
  sync::MutexLock lock(mu_);
  while (!record.empty()) {
    ssize_t n = ::write(fd_, record.data(), record.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Other errors drop what is left of the record, as Write returns nothing to the caller.
      return;
    }
    record.remove_prefix(static_cast<size_t>(n));
  }
}

void StringSink::Write(std::string_view record) {
  sync::MutexLock lock(mu_);
  text_.append(record);
}

std::string StringSink::Text() const {
  sync::MutexLock lock(mu_);
  return text_;
}

std::vector<std::string> StringSink::Lines() const {
  // Works on a copy; Text takes the lock, so it is not held while splitting.
  std::string t = Text();
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\n') {
      lines.push_back(t.substr(start, i - start));
      start = i + 1;
    }
  }
  // Text after the last line feed is left out: "a\nb" yields only "a".
  return lines;
}

// Leaves the sink and the prefix null. Enabled is then false, and With and Log test the prefix
// before using it.
Logger::Logger() = default;

Logger::Logger(Format format, Level level, std::shared_ptr<Sink> sink)
    : format_(format), level_(level), sink_(std::move(sink)), prefix_(std::make_shared<std::string>()) {}

Result<Logger> Logger::New(std::string_view format, Level level, std::shared_ptr<Sink> sink) {
  // The match is exact, so "JSON" in capitals fails.
  if (format == "json") return Logger(Format::JSON, level, std::move(sink));
  if (format == "console") return Logger(Format::Console, level, std::move(sink));
  return Fail("unknown log format: {}", format);
}

Logger Logger::With(std::vector<Attr> attrs) const {
  Logger derived = *this;
  // Starts from the existing prefix, so chained calls add up in order. Repeated keys are kept, not
  // replaced.
  std::string prefix = prefix_ ? *prefix_ : std::string();
  for (const Attr& a : attrs) AppendAttr(format_, prefix, a);
  // Copies of a logger share this string, so it is replaced by a new one and never changed in
  // place.
  derived.prefix_ = std::make_shared<const std::string>(std::move(prefix));
  return derived;
}

void Logger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  // Also protects the sink_ dereference below when Log is called directly on a logger without a
  // sink.
  if (!Enabled(level)) return;
  std::string out;
  out.reserve(128 + msg.size());
  const bool journal = sink_->Journal();
  // The priority has to be the first bytes of the line for journald to recognise it.
  if (journal) out += PriorityPrefix(level);
  if (format_ == Format::JSON) {
    std::string now = FormatTime(std::chrono::system_clock::now());
    // The time and level need no escaping, as they hold only plain ASCII; the message may hold
    // anything. JSON keeps its time even for the journal.
    out += "{\"time\":\"" + now + "\",\"level\":\"" + LevelName(level) + "\",\"msg\":" + JSONQuote(msg);
  } else {
    if (!journal) out += "time=" + FormatTime(std::chrono::system_clock::now()) + " ";
    out += "level=" + LevelName(level) + " msg=" + (NeedsQuoting(msg) ? text::Quote(msg) : std::string(msg));
  }
  if (prefix_) out += *prefix_;
  for (const Attr& a : attrs) AppendAttr(format_, out, a);
  out += format_ == Format::JSON ? "}\n" : "\n";
  sink_->Write(out);
}

Logger Default() {
  sync::MutexLock lock(gDefaultMu);
  // Returns a copy made under the lock, so a later SetDefault does not change loggers already
  // obtained.
  return DefaultSlot();
}

void SetDefault(Logger logger) {
  sync::MutexLock lock(gDefaultMu);
  DefaultSlot() = std::move(logger);
}

}  // namespace lantora::platform::log
