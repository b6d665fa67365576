#include "internal/tokenstorage/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/text/quote.h"

namespace lantora::tokenstorage {

namespace log = platform::log;
using platform::text::Quote;
using WallClock = std::chrono::system_clock;

namespace {

// The file: this mark, then the sealed contents. The contents: a version
// byte, the records (key, expiry in Unix milliseconds, sealed bytes) and the
// sections (name, bytes), every length and count as 4 bytes, big-endian.
constexpr std::string_view kMark = "lantora records\n";
constexpr uint8_t kVersion = 1;
// A file larger than this is no file lantora wrote.
constexpr size_t kMaxFileBytes = size_t{1} << 30;

void putU32(std::string& out, uint64_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void putI64(std::string& out, int64_t value) {
  auto v = static_cast<uint64_t>(value);
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void putBytes(std::string& out, std::string_view bytes) {
  putU32(out, bytes.size());
  out.append(bytes);
}

// Reads the contents with every length checked against what is left.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool U8(uint8_t& v) {
    if (in_.empty()) return false;
    v = static_cast<uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return true;
  }
  bool U32(uint32_t& v) {
    if (in_.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(in_[i]);
    in_.remove_prefix(4);
    return true;
  }
  bool I64(int64_t& v) {
    if (in_.size() < 8) return false;
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = (u << 8) | static_cast<uint8_t>(in_[i]);
    in_.remove_prefix(8);
    v = static_cast<int64_t>(u);
    return true;
  }
  bool Bytes(std::string_view& v) {
    uint32_t n = 0;
    if (!U32(n) || in_.size() < n) return false;
    v = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }
  bool End() const { return in_.empty(); }

 private:
  std::string_view in_;
};

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("{}", std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> readFile(const std::string& path, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    missing = errno == ENOENT;
    return Fail("opening {}: {}", Quote(path), std::strerror(errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail("reading {}: {}", Quote(path), std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxFileBytes) {
      ::close(fd);
      return Fail("{} is larger than {} bytes", Quote(path), kMaxFileBytes);
    }
  }
  ::close(fd);
  return out;
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

RecordFile::RecordFile(RecordFileOptions options, std::shared_ptr<crypto::Cipher> cipher)
    : options_(std::move(options)), cipher_(std::move(cipher)), stop_(WithCancel(Context::Background())) {}

RecordFile::~RecordFile() { (void)Stop(); }

Result<std::unique_ptr<RecordFile>> RecordFile::New(RecordFileOptions options) {
  if (options.path.empty()) return Fail("records file: no path");
  auto cipher = crypto::Cipher::New(options.secret);
  if (!cipher) return Fail("create records file cipher: {}", cipher.error());
  options.secret.clear();
  return std::unique_ptr<RecordFile>(new RecordFile(std::move(options), std::move(*cipher)));
}

void RecordFile::SetMetrics(std::shared_ptr<Metrics> metrics) {
  platform::sync::MutexLock lock(metricsMu_);
  metrics_ = std::move(metrics);
}

void RecordFile::moveAside(std::string_view why) {
  const std::string aside =
      fmt::format("{}.bad-{}", options_.path,
                  std::chrono::duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch()).count());
  {
    platform::sync::MutexLock lock(metricsMu_);
    if (metrics_) metrics_->StorageError("load");
  }
  if (::rename(options_.path.c_str(), aside.c_str()) != 0) {
    options_.logger.Warn(fmt::format("the records file {} {}; it could not be moved aside ({}) and is not used",
                                     Quote(options_.path), why, std::strerror(errno)));
    return;
  }
  options_.logger.Warn(
      fmt::format("the records file {} {}; it was moved aside to {} and lantora starts without its "
                  "records (their users sign in again in the browser)",
                  Quote(options_.path), why, Quote(aside)));
}

Loaded RecordFile::Load(DataMap& data) {
  Loaded result;
  bool missing = false;
  auto content = readFile(options_.path, missing);
  if (!content) {
    if (!missing) {
      options_.logger.Warn("the records file cannot be read; lantora starts without its records",
                           log::Err(content.error()));
      platform::sync::MutexLock lock(metricsMu_);
      if (metrics_) metrics_->StorageError("load");
    }
    return result;
  }
  if (!std::string_view(*content).starts_with(kMark)) {
    moveAside("is not a records file of lantora");
    result.movedAside = true;
    return result;
  }
  auto plain = cipher_->DecryptBytes(crypto::ByteView(reinterpret_cast<const uint8_t*>(content->data()) + kMark.size(),
                                                      content->size() - kMark.size()));
  if (!plain) {
    moveAside(fmt::format("does not decrypt ({}; was oauth2.refresh.secret or http.secret changed?)", plain.error()));
    result.movedAside = true;
    return result;
  }
  std::string text(plain->begin(), plain->end());
  crypto::Wipe(*plain);

  Reader in(text);
  std::vector<DataMap::Saved> records;
  std::vector<std::pair<std::string_view, std::string_view>> sections;
  uint8_t version = 0;
  uint32_t count = 0;
  bool ok = in.U8(version) && version == kVersion && in.U32(count);
  for (uint32_t i = 0; ok && i < count; ++i) {
    std::string_view key, sealed;
    int64_t expires = 0;
    ok = in.Bytes(key) && in.I64(expires) && in.Bytes(sealed);
    if (ok) {
      records.push_back({std::string(key), WallClock::time_point(std::chrono::milliseconds(expires)),
                         crypto::Bytes(sealed.begin(), sealed.end())});
    }
  }
  ok = ok && in.U32(count);
  for (uint32_t i = 0; ok && i < count; ++i) {
    std::string_view name, bytes;
    ok = in.Bytes(name) && in.Bytes(bytes);
    if (ok) sections.emplace_back(name, bytes);
  }
  ok = ok && in.End();
  if (!ok) {
    crypto::Wipe(text);
    moveAside("does not parse (cut short, or written by another version)");
    result.movedAside = true;
    return result;
  }

  const size_t total = records.size();
  result.records = data.Restore(std::move(records), Clock::now(), WallClock::now());
  result.expired = total - result.records;
  for (const FileSection& section : options_.sections) {
    for (const auto& [name, bytes] : sections) {
      if (name != section.name || !section.restore) continue;
      if (auto st = section.restore(bytes); !st) {
        options_.logger.Warn(fmt::format("the records file's {} part does not restore; it is dropped", section.name),
                             log::Err(st.error()));
      }
    }
  }
  crypto::Wipe(text);
  options_.logger.Info("restored records from the records file", log::String("file", options_.path),
                       log::Uint("records", result.records), log::Uint("expired", result.expired));
  return result;
}

Status RecordFile::Save(const DataMap& data) {
  platform::sync::MutexLock lock(writeMu_);
  auto st = saveNow(data);
  if (!st) {
    platform::sync::MutexLock m(metricsMu_);
    if (metrics_) metrics_->StorageError("save");
  }
  return st;
}

Status RecordFile::saveNow(const DataMap& data) {
  std::string text;
  text += static_cast<char>(kVersion);
  auto records = data.Save(Clock::now(), WallClock::now());
  putU32(text, records.size());
  for (const auto& r : records) {
    putBytes(text, r.Key);
    putI64(text, std::chrono::duration_cast<std::chrono::milliseconds>(r.Expires.time_since_epoch()).count());
    putBytes(text, std::string_view(reinterpret_cast<const char*>(r.Data.data()), r.Data.size()));
  }
  putU32(text, options_.sections.size());
  for (const FileSection& section : options_.sections) {
    putBytes(text, section.name);
    std::string bytes = section.save ? section.save() : std::string();
    putBytes(text, bytes);
    crypto::Wipe(bytes);
  }
  auto sealed = cipher_->EncryptBytes(crypto::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  crypto::Wipe(text);
  if (!sealed) return Fail("sealing the records file: {}", sealed.error());

  const std::string tmp = options_.path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail("writing the records file {}: {}", Quote(tmp), std::strerror(errno));
  Status st = ::fchmod(fd, 0600) == 0 ? Status() : Fail("{}", std::strerror(errno));
  if (st) st = writeAll(fd, kMark);
  if (st) st = writeAll(fd, std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
  if (st && ::fsync(fd) != 0) st = Fail("fsync: {}", std::strerror(errno));
  if (::close(fd) != 0 && st) st = Fail("close: {}", std::strerror(errno));
  if (st && ::rename(tmp.c_str(), options_.path.c_str()) != 0) st = Fail("rename: {}", std::strerror(errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return Fail("writing the records file {}: {}", Quote(options_.path), st.error());
  }
  // The rename itself reaches the disk with the directory.
  if (int dir = ::open(directoryOf(options_.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);  // best effort: the file itself is complete either way
    ::close(dir);
  }
  return {};
}

void RecordFile::Start(std::shared_ptr<DataMap> data) {
  data_ = std::move(data);
  writer_ = std::jthread([this, ctx = stop_.first] {
    bool failing = false;
    while (!ctx.WaitFor(std::chrono::duration_cast<Context::Clock::duration>(options_.interval))) {
      auto st = Save(*data_);
      if (!st && !failing) {
        options_.logger.Warn(
            "the records file cannot be written; a restart would send users back to the browser. "
            "Check the directory's space and permissions",
            log::Err(st.error()));
      } else if (st && failing) {
        options_.logger.Info("the records file is written again", log::String("file", options_.path));
      }
      failing = !st;
    }
  });
}

Status RecordFile::Stop() {
  if (stopped_) return {};
  stopped_ = true;
  stop_.second();
  if (writer_.joinable()) writer_.join();
  if (!data_) return {};
  auto st = Save(*data_);
  if (!st) {
    options_.logger.Error("the records file could not be written at stop; users will sign in again in the browser",
                          log::Err(st.error()));
  }
  return st;
}

}  // namespace lantora::tokenstorage
