// Structured logging: a message plus typed attributes, written as one JSON
// object per line ("json") or one line of key=value pairs ("console"). Every
// record is handed to the sink in one piece (one write on a descriptor).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/platform/errors/error.h"
#include "internal/platform/sync/mutex.h"

namespace lantora::platform::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR" (other numbers as e.g. "INFO+2").
std::string LevelName(Level level);
// Reads "debug", "info", "warn", "error" in any letter case.
Result<Level> ParseLevel(std::string_view text);

struct RawJSON {
  std::string text;
};

using Value = std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds,
                           std::chrono::system_clock::time_point, Error, std::vector<std::string>, RawJSON>;

struct Attr {
  std::string key;
  Value value;
};

inline Attr String(std::string key, std::string_view v) { return {std::move(key), std::string(v)}; }
inline Attr Int(std::string key, int64_t v) { return {std::move(key), v}; }
inline Attr Uint(std::string key, uint64_t v) { return {std::move(key), v}; }
inline Attr Float(std::string key, double v) { return {std::move(key), v}; }
inline Attr Bool(std::string key, bool v) { return {std::move(key), v}; }
inline Attr Duration(std::string key, std::chrono::nanoseconds v) { return {std::move(key), v}; }
inline Attr Time(std::string key, std::chrono::system_clock::time_point v) { return {std::move(key), v}; }
inline Attr Strings(std::string key, std::vector<std::string> v) { return {std::move(key), std::move(v)}; }
// A value that is already JSON text (written verbatim in json, as text in console).
inline Attr JSON(std::string key, std::string v) { return {std::move(key), RawJSON{std::move(v)}}; }
// An error under "err" (or another key).
inline Attr Err(const lantora::Error& e, std::string key = "err") { return {std::move(key), e}; }

// Where finished records go. Write receives one whole record, line feed included.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view record) = 0;
  // True when the records reach systemd's journal as a stream: each line then
  // starts with its syslog priority ("<3>" ... "<7>", which journald takes
  // off), and console lines leave out the time that journald records itself.
  virtual bool Journal() const { return false; }
};

// Whether fd is the stream that journal_stream, the value of JOURNAL_STREAM
// ("<device>:<inode>", sd-daemon(3)), names; false for an empty value.
bool IsJournalStream(int fd, std::string_view journal_stream);

// The syslog priority prefix of a level: "<3>" error, "<4>" warning, "<6>"
// info, "<7>" debug.
std::string_view PriorityPrefix(Level level);

// Writes each record with one write(2) call (retried only for short writes).
class FdSink : public Sink {
 public:
  explicit FdSink(int fd, bool journal = false) : fd_(fd), journal_(journal) {}
  void Write(std::string_view record) override;
  bool Journal() const override { return journal_; }

 private:
  sync::Mutex mu_;  // orders whole records on the descriptor
  int fd_ LANTORA_GUARDED_BY(mu_);
  bool journal_;
};

// Collects records in memory (tests, and callers that want the text).
class StringSink : public Sink {
 public:
  explicit StringSink(bool journal = false) : journal_(journal) {}
  void Write(std::string_view record) override;
  bool Journal() const override { return journal_; }
  std::string Text() const;
  std::vector<std::string> Lines() const;

 private:
  bool journal_;
  mutable sync::Mutex mu_;
  std::string text_ LANTORA_GUARDED_BY(mu_);
};

enum class Format { JSON, Console };

class Logger {
 public:
  // A logger that discards everything.
  Logger();
  Logger(Format format, Level level, std::shared_ptr<Sink> sink);

  // "json" or "console"; other texts fail with "unknown log format: %s".
  static Result<Logger> New(std::string_view format, Level level, std::shared_ptr<Sink> sink);

  // A derived logger whose records carry attrs before the record's own.
  Logger With(std::vector<Attr> attrs) const;

  bool Enabled(Level level) const { return sink_ && level >= level_; }
  Level MinLevel() const { return level_; }

  void Log(Level level, std::string_view msg, std::span<const Attr> attrs) const;

  template <typename... A>
  void Debug(std::string_view msg, A&&... attrs) const {
    Emit(Level::Debug, msg, std::forward<A>(attrs)...);
  }
  template <typename... A>
  void Info(std::string_view msg, A&&... attrs) const {
    Emit(Level::Info, msg, std::forward<A>(attrs)...);
  }
  template <typename... A>
  void Warn(std::string_view msg, A&&... attrs) const {
    Emit(Level::Warn, msg, std::forward<A>(attrs)...);
  }
  template <typename... A>
  void Error(std::string_view msg, A&&... attrs) const {
    Emit(Level::Error, msg, std::forward<A>(attrs)...);
  }

 private:
  template <typename... A>
  void Emit(Level level, std::string_view msg, A&&... attrs) const {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(A) == 0) {
      Log(level, msg, {});
    } else {
      const Attr list[] = {Attr(std::forward<A>(attrs))...};
      Log(level, msg, list);
    }
  }

  Format format_ = Format::Console;
  Level level_ = Level::Info;
  std::shared_ptr<Sink> sink_;
  // Pre-rendered attributes of With(), in both formats' syntax.
  std::shared_ptr<const std::string> prefix_;
};

// The process-wide default logger (initially console/info on standard output).
Logger Default();
void SetDefault(Logger logger);

// JSON string literal of s (quotes included); invalid UTF-8 becomes U+FFFD.
std::string JSONQuote(std::string_view s);

}  // namespace lantora::platform::log
