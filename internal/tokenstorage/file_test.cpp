/*
 * Tests RecordFile with real files in a temporary directory that each test gets for itself. A
 * restart is played by saving from one InMemory store and loading into a second one through a
 * fresh RecordFile on the same path. The tests look at what comes back, at the mode and raw bytes
 * of the file, and at what happens to files that cannot be used. The last test leaves the writing
 * to the store that owns the file, at its interval and at Close.
 */
#include "internal/tokenstorage/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "test/support/matchers/matchers.h"

namespace lantora::tokenstorage {
namespace {

using ::lantora::testing::ErrorIs;
using ::lantora::testing::IsOk;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace log = platform::log;

// Both the stores and the files use this secret by default, so a file saved by one RecordFile
// opens in the next one unless a test passes another.
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
const Context ctx = Context::Background();

class RecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, which is why the template is a mutable string and not a
    // temporary or a literal.
    std::string tmpl = (fs::temp_directory_path() / "lantora-records-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = (dir_ / "records").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call builds a new RecordFile on the same path_, so nothing but the bytes on disk passes
  // from one to the next. The one-minute default interval plays no part unless the file is
  // started.
  std::unique_ptr<RecordFile> file(std::string_view secret = kSecret, std::vector<FileSection> sections = {},
                                   Duration interval = 1min) {
    auto f = RecordFile::New({.path = path_,
                              .secret = std::string(secret),
                              .interval = interval,
                              .sections = std::move(sections),
                              .logger = log::Logger(log::Format::JSON, log::Level::Debug, logs_)});
    EXPECT_THAT(f, IsOk());
    return std::move(*f);
  }
  std::unique_ptr<InMemory> store() {
    auto s = NewInMemoryWithGC(kSecret, 1h, 0s);
    EXPECT_THAT(s, IsOk());
    return std::move(*s);
  }
  std::vector<std::string> asideFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      // Load renames a refused file to <path>.bad-<unix time>; with path_ ending in "records" that
      // gives names starting with "records.bad-".
      if (e.path().filename().string().starts_with("records.bad-")) out.push_back(e.path().string());
    }
    return out;
  }

  fs::path dir_;
  std::string path_;
  // One sink for every RecordFile of a test: its text grows with each load and is not cleared
  // between them.
  std::shared_ptr<log::StringSink> logs_ = std::make_shared<log::StringSink>();
};

// What one process wrote another reads back: the values, their remaining
// lifetime (the expired ones dropped), the sections; the file is private and
// holds nothing in the clear.
TEST_F(RecordFileTest, RecordsAndSectionsSurviveARestart) {
  std::string registry = "connected entries";
  std::string restored;
  // The lambdas capture registry and restored by reference, so both are declared outside the inner
  // block and outlive the copies of the section given to each file.
  FileSection section{.name = "registry",
                      .save = [&] { return registry; },
                      .restore = [&](std::string_view b) -> Status {
                        restored = std::string(b);
                        return {};
                      }};
  {
    auto s = store();
    ASSERT_THAT(s->Set(ctx, "7", "refresh-token-of-seven"), IsOk());
    ASSERT_THAT(s->SetFor(ctx, "short", "gone-soon", 30ms), IsOk());
    ASSERT_THAT(s->SetFor(ctx, "session-id", "kept", 30min), IsOk());
    // Saved directly, without Start, so exactly one write happens and the temporary RecordFile is
    // gone before the block ends.
    ASSERT_THAT(file(kSecret, {section})->Save(*s->Data()), IsOk());
  }
  std::this_thread::sleep_for(50ms);  // the passing of time is the point: "short" expires while nobody runs
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path_, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  // One value, one key and one section's bytes: sealing just the values would still leave the
  // other two readable in the file.
  for (const char* secret : {"refresh-token-of-seven", "session-id", "connected entries"}) {
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  }
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));

  auto next = store();
  Loaded loaded = file(kSecret, {section})->Load(*next->Data());
  // Three records were written. "short" had at most 30 ms left and at least 50 ms have passed, so
  // it counts as expired, while "7" and "session-id" are restored.
  EXPECT_EQ(loaded.records, 2u);
  EXPECT_EQ(loaded.expired, 1u);
  EXPECT_FALSE(loaded.movedAside);
  EXPECT_EQ(next->Get(ctx, "7").value_or("?"), "refresh-token-of-seven");
  EXPECT_EQ(next->Get(ctx, "session-id").value_or("?"), "kept");
  EXPECT_THAT(next->Get(ctx, "short"), ErrorIs(ErrNotExist()));
  EXPECT_EQ(restored, "connected entries");
  // A value written since start wins over the file's, and versions stay new.
  auto v = next->GetVersioned(ctx, "7");
  ASSERT_THAT(v, IsOk());
  // The write passes only if the version just read from the restored record is the one the store
  // compares with, so a loaded record can be updated like one set in this process.
  EXPECT_THAT(next->SetIfVersion(ctx, "7", "rotated", v->Version), IsOk());
}

TEST_F(RecordFileTest, AFileThatDoesNotOpenOrParseIsMovedAsideNeverTrusted) {
  // One way to end up with an unusable file: write puts it at path_, and why is the part of the
  // warning that tells the reason.
  struct Case {
    const char* name;
    std::function<void()> write;
    const char* why;
  };
  const Case cases[] = {
      {"another secret",
       [&] {
         auto s = store();
         ASSERT_THAT(s->Set(ctx, "7", "v"), IsOk());
         // The file is whole and well formed but sealed under a different secret, as after a
         // change of the configured one.
         ASSERT_THAT(file("another-secret-0123456789abcdef")->Save(*s->Data()), IsOk());
       },
       "does not decrypt"},
      {"not ours", [&] { std::ofstream(path_) << "{\"records\": []}\n"; }, "is not a records file of lantora"},
      {"cut short",
       [&] {
         auto s = store();
         ASSERT_THAT(s->Set(ctx, "7", "v"), IsOk());
         ASSERT_THAT(file()->Save(*s->Data()), IsOk());
         // Only the tail is lost, so the first line still marks the file as a records file and the
         // failure comes from opening the sealed part.
         fs::resize_file(path_, fs::file_size(path_) - 3);
       },
       "does not decrypt"},
      {"sealed but no records",
       [&] {
         auto cipher = crypto::Cipher::New(kSecret);
         ASSERT_THAT(cipher, IsOk());
         // The four ff bytes read as 4294967295 in either byte order if taken as a 32-bit number,
         // far more than the zero bytes that follow could hold.
         const std::string junk = "\x01\xff\xff\xff\xff";  // a version, then a count that nothing follows
         auto sealed =
             (*cipher)->EncryptBytes(crypto::ByteView(reinterpret_cast<const uint8_t*>(junk.data()), junk.size()));
         ASSERT_THAT(sealed, IsOk());
         // Sealed with the right secret and put behind the expected first line, so the junk gets
         // past both earlier checks and reaches the parser.
         std::ofstream(path_, std::ios::binary) << "lantora records\n" << std::string(sealed->begin(), sealed->end());
       },
       "does not parse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files moved aside by the cases before are removed first, so that the count of one below
    // belongs to this case.
    for (const auto& f : asideFiles()) fs::remove(f);
    c.write();
    auto s = store();
    Loaded loaded = file()->Load(*s->Data());
    EXPECT_TRUE(loaded.movedAside);
    EXPECT_EQ(s->Data()->Size(), 0u);
    // The bad file was renamed, not copied, so the path is free for the next write.
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(asideFiles().size(), 1u);
    EXPECT_THAT(logs_->Text(), HasSubstr(c.why));
  }
  // No file at all is a first start: nothing said, nothing moved.
  auto s = store();
  // The sink still holds the "moved aside" warnings of the cases above, so the search starts at
  // the length the text had before this load.
  const size_t before = logs_->Text().size();
  EXPECT_FALSE(file()->Load(*s->Data()).movedAside);
  EXPECT_EQ(logs_->Text().find("moved aside", before), std::string::npos);
}

// The attached file is written at its interval while the store runs and once
// more when it closes.
TEST_F(RecordFileTest, AnAttachedFileIsWrittenAtItsIntervalAndOnClose) {
  auto s = store();
  ASSERT_THAT(s->Set(ctx, "1", "first"), IsOk());
  // The store takes ownership of the file here and drives its writes; 20 ms makes the first one
  // come soon.
  s->AttachFile(file(kSecret, {}, 20ms));
  // Reads through a second RecordFile that is never started, so it does not write. It can run
  // while the store writes because the rename shows it either no file or a whole one; a
  // half-written file would be moved aside under the writer.
  auto readBack = [&](std::string_view key) -> std::string {
    auto other = store();
    (void)file()->Load(*other->Data());
    return other->Get(ctx, key).value_or("<none>");
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (readBack("1") != "first" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(readBack("1"), "first");

  ASSERT_THAT(s->Set(ctx, "2", "written-at-close"), IsOk());
  ASSERT_THAT(s->Close(), IsOk());
  // No polling here: Close has to have finished its last write by the time it returns.
  EXPECT_EQ(readBack("2"), "written-at-close");
}

}  // namespace
}  // namespace lantora::tokenstorage
