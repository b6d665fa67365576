// The memory back-end's records on disk, so that a restart sends nobody back
// to the browser: written atomically (write, fsync, rename; mode 0600) on
// stop and at an interval, sealed whole, read at start. A file that does not
// open (the secret changed) or parse is moved aside, never trusted.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/crypto/cipher.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/log/logger.h"
#include "internal/platform/sync/mutex.h"
#include "internal/tokenstorage/storage.h"

namespace lantora::tokenstorage {

// Other state of this daemon kept in the same file as the records (the
// session registry's connected entries, say), under its own name.
struct FileSection {
  std::string name;
  // The bytes to keep; called on every write of the file, on the writer's
  // thread.
  std::function<std::string()> save;
  // Called once at start with the bytes the last write kept, if the file
  // held the section; a failure is logged and the section dropped.
  std::function<Status(std::string_view)> restore;
};

struct RecordFileOptions {
  std::string path;
  // Seals the whole file (the store's own secret).
  std::string secret;
  Duration interval = std::chrono::minutes(1);
  std::vector<FileSection> sections;
  platform::log::Logger logger;
};

// What Load found.
struct Loaded {
  size_t records = 0;  // restored (not yet expired)
  size_t expired = 0;  // dropped
  bool movedAside = false;
};

// Thread safety: Load before Start; Save may run on any thread (one write at
// a time); Stop once.
class RecordFile {
 public:
  static Result<std::unique_ptr<RecordFile>> New(RecordFileOptions options);
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Reads the file into data and hands the sections their bytes. No file is
  // no error; a file that does not open or parse is renamed to
  // <path>.bad-<unix time> with a warning, and Load goes on with nothing.
  Loaded Load(DataMap& data);
  // Writes the records of data and the sections now.
  Status Save(const DataMap& data);
  // Writes every interval until Stop, which writes once more.
  void Start(std::shared_ptr<DataMap> data);
  Status Stop();
  void SetMetrics(std::shared_ptr<Metrics> metrics);

 private:
  RecordFile(RecordFileOptions options, std::shared_ptr<crypto::Cipher> cipher);
  Status saveNow(const DataMap& data);
  void moveAside(std::string_view why);

  RecordFileOptions options_;
  std::shared_ptr<crypto::Cipher> cipher_;
  platform::sync::Mutex writeMu_;    // one write of the file at a time
  platform::sync::Mutex metricsMu_;  // guards metrics_
  std::shared_ptr<Metrics> metrics_ LANTORA_GUARDED_BY(metricsMu_);
  std::shared_ptr<DataMap> data_;
  std::pair<Context, CancelFunc> stop_;
  std::jthread writer_;
  bool stopped_ = false;
};

}  // namespace lantora::tokenstorage
