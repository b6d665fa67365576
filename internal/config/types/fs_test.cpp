/*
 * Checks disk trees, in-memory trees and the bounded file readers, mostly against a real temporary
 * directory. TreeFixture builds the files and links that tests share by name, and RootFSTest runs
 * its tests once per kind of disk tree, so both ways of opening must give the same contents and
 * errors. ReadName joins Open and ReadAll into one result, which lets a test compare either the
 * content or the error. The in-memory tree is tested apart because it takes names more strictly
 * than a disk tree.
 */
#include "internal/config/types/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test/support/matchers/matchers.h"

namespace lantora::config::types {
namespace {

using ::lantora::testing::ErrorIs;
using ::lantora::testing::HasErrorText;
using ::lantora::testing::IsOk;
using ::testing::StartsWith;

namespace stdfs = std::filesystem;

// root/ with a.txt, sub/b.txt and links that stay inside or lead outside;
// outside.txt lies next to root.
class TreeFixture {
 public:
  TreeFixture() {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable string of its
    // own.
    std::string tmpl = (stdfs::temp_directory_path() / "lantora-fs-XXXXXX").string();
    base_ = ::mkdtemp(tmpl.data());
    root_ = base_ / "root";
    stdfs::create_directories(root_ / "sub");
    std::ofstream(root_ / "a.txt") << "alpha";
    std::ofstream(root_ / "sub" / "b.txt") << "bravo";
    std::ofstream(base_ / "outside.txt") << "outside";
    // A relative target counts from the directory that holds the link: sub/b.txt here means
    // root/sub/b.txt, whatever the working directory is.
    stdfs::create_symlink("sub/b.txt", root_ / "link_in");
    stdfs::create_symlink("sub", root_ / "dirlink");
    stdfs::create_symlink("../b.txt", root_ / "sub" / "up_in");
    stdfs::create_symlink("../outside.txt", root_ / "link_out");
    stdfs::create_symlink((base_ / "outside.txt").string(), root_ / "abs_link");
    // Leads from sub back to root itself. So sub/parent/a.txt stays inside, while
    // sub/parent/../outside.txt takes one more step up and leaves the root.
    stdfs::create_symlink("..", root_ / "sub" / "parent");
    stdfs::create_symlink("loop", root_ / "loop");
  }
  // remove_all deletes links themselves and does not follow them, so the links that form loops or
  // lead upwards do no harm here.
  ~TreeFixture() { stdfs::remove_all(base_); }
  const stdfs::path& Root() const { return root_; }
  const stdfs::path& Base() const { return base_; }

 private:
  stdfs::path base_;
  stdfs::path root_;
};

// Passes the error of Open on unchanged, so its text can be compared. The opened file is closed on
// return.
Result<std::string> ReadName(const FileSystem& tree, std::string_view name) {
  auto f = tree.Open(name);
  if (!f) return std::unexpected(f.error());
  return (*f)->ReadAll();
}

// The parameter picks the tree: true walks names component by component, false takes
// NewRootFileSystem.
class RootFSTest : public ::testing::TestWithParam<bool> {
 protected:
  std::shared_ptr<const FileSystem> Tree(const stdfs::path& dir) {
    return GetParam() ? detail::NewWalkingRootFileSystem(dir.string()) : NewRootFileSystem(dir.string());
  }
  TreeFixture fx_;
};

TEST_P(RootFSTest, OpensNamesInsideTheRoot) {
  auto tree = Tree(fx_.Root());
  struct Case {
    std::string name;
    std::string want;
  };
  // Confinement depends on where a name leads, not on how it is spelled: "sub/../a.txt" holds ".."
  // but ends inside the root, and empty or "." elements change nothing.
  for (const Case& c : std::vector<Case>{{"a.txt", "alpha"},
                                         {"sub/b.txt", "bravo"},
                                         {"./sub//b.txt", "bravo"},
                                         {"sub/../a.txt", "alpha"},
                                         {"link_in", "bravo"},
                                         {"dirlink/b.txt", "bravo"},
                                         {"sub/parent/a.txt", "alpha"}}) {
    auto content = ReadName(*tree, c.name);
    ASSERT_THAT(content, IsOk()) << c.name;
    EXPECT_EQ(*content, c.want) << c.name;
  }
}

TEST_P(RootFSTest, NothingOutsideTheRootIsReachable) {
  auto tree = Tree(fx_.Root());
  for (std::string name : {"../outside.txt", "sub/../../outside.txt", "link_out", "abs_link", "/etc/hostname",
                           "sub/parent/../outside.txt"}) {
    auto content = ReadName(*tree, name);
    ASSERT_FALSE(content) << name << " was readable: " << *content;
    // A refused name must not look like a missing one, or a caller that tolerates missing files
    // would pass over the refusal silently.
    EXPECT_FALSE(Is(content.error(), ErrNotExist())) << name;
    EXPECT_THAT(content, HasErrorText(StartsWith("open " + name + ": ")));
  }
  EXPECT_THAT(ReadName(*tree, "../outside.txt"), HasErrorText("open ../outside.txt: path escapes from parent"));
}

TEST_P(RootFSTest, MissingNamesAndOtherFailures) {
  auto tree = Tree(fx_.Root());
  auto missing = tree->Open("sub/missing.txt");
  EXPECT_THAT(missing, ErrorIs(ErrNotExist()));
  EXPECT_THAT(missing, HasErrorText("open sub/missing.txt: no such file or directory"));

  EXPECT_FALSE(tree->Open("a.txt/x"));  // a file used as a directory
  EXPECT_FALSE(tree->Open("loop"));     // a link to itself
  EXPECT_FALSE(tree->Open(""));

  // Making a tree over a missing directory succeeds. The error appears at Open, because the
  // directory is opened anew each time.
  auto gone = Tree(fx_.Base() / "gone")->Open("a.txt");
  EXPECT_THAT(gone, HasErrorText(StartsWith("open root \"")));
  EXPECT_THAT(gone, ErrorIs(ErrNotExist()));
}

TEST_P(RootFSTest, StatAndRead) {
  auto tree = Tree(fx_.Root());
  // 5000 nanoseconds are the 5 microseconds expected below, which shows that modTime keeps the
  // part below a second.
  const struct timespec times[2] = {{1700000000, 5000}, {1700000000, 5000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (fx_.Root() / "sub" / "b.txt").c_str(), times, 0), 0);
  auto f = tree->Open("sub/b.txt");
  ASSERT_TRUE(f);
  auto info = (*f)->Stat();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "b.txt");
  EXPECT_EQ(info->size, 5);
  EXPECT_FALSE(info->isDir);
  EXPECT_EQ(info->modTime, std::chrono::system_clock::from_time_t(1700000000) + std::chrono::microseconds(5));
  char buf[3];
  // Offset 2 in "bravo" leaves exactly three bytes, "avo", which fill the buffer.
  auto n = (*f)->ReadAt(buf, 2);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "avo");
  EXPECT_EQ((*f)->ReadAll().value(), "bravo");  // ReadAt left the position alone

  // "dirlink" counts as a directory because Open follows the link and Stat describes its target.
  for (std::string name : {".", "sub", "dirlink"}) {
    auto dir = tree->Open(name);
    ASSERT_TRUE(dir) << name;
    EXPECT_TRUE((*dir)->Stat()->isDir) << name;
  }
}

// The suffix names each run after its mode, so a failure shows which kind of tree broke.
INSTANTIATE_TEST_SUITE_P(OpenModes, RootFSTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

TEST(NewFSTest, Directories) {
  TreeFixture fx;
  auto ok = NewFS(fx.Root().string());
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->Path(), fx.Root().string());
  EXPECT_EQ(ok->ReadFile("a.txt").value(), "alpha");

  // Unlike the tree itself, NewFS checks the path at once, so a plain file or a missing directory
  // fails here and not at the first Open.
  std::string file = (fx.Root() / "a.txt").string();
  auto notDir = NewFS(file);
  EXPECT_THAT(notDir, HasErrorText("path \"" + file + "\" is not a directory"));

  std::string gone = (fx.Base() / "gone").string();
  auto missing = NewFS(gone);
  EXPECT_THAT(missing, HasErrorText(StartsWith("error open \"" + gone + "\": ")));
  EXPECT_THAT(missing, ErrorIs(ErrNotExist()));

  // A default FS has no tree, yet Open may be called on it and answers as for a missing file.
  FS none;
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_THAT(none.Open("a.txt"), ErrorIs(ErrNotExist()));
}

// A wrong path (a device, a pipe, a huge file) must fail at once instead of
// filling memory or waiting for a writer.
TEST(ReadFileTest, BoundedAndRegularOnlyReads) {
  TreeFixture fx;
  const std::string exact = (fx.Base() / "exact").string();
  const std::string over = (fx.Base() / "over").string();
  const std::string fifo = (fx.Base() / "fifo").string();
  // The limit is inclusive: 1048576 bytes are read, and one byte more is refused.
  std::ofstream(exact, std::ios::binary) << std::string(kMaxReadBytes, 'x');
  std::ofstream(over, std::ios::binary) << std::string(kMaxReadBytes + 1, 'x');
  // Nothing ever writes to this pipe. Opening it for reading would normally block, so the table
  // tries it only with regularOnly, where the type check must come before any wait.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = (fx.Root() / "link_in").string();
  const std::string tooLarge = ": file too large: more than 1048576 bytes";

  struct Case {
    std::string path;
    bool regularOnly;
    std::string wantError;  // empty: reads
  };
  // /dev/zero never ends, so its unrestricted case passes only if reading stops at the limit. With
  // regularOnly the same path is refused for its type, without the "read" prefix.
  for (const Case& c : std::vector<Case>{
           {exact, true, ""},
           {exact, false, ""},
           {link, true, ""},  // a symbolic link to a regular file is one
           {over, true, "read " + over + tooLarge},
           {over, false, "read " + over + tooLarge},
           {"/dev/zero", true, "/dev/zero is not a regular file"},
           {"/dev/zero", false, "read /dev/zero" + tooLarge},
           {fifo, true, fifo + " is not a regular file"},
           {fx.Root().string(), true, fx.Root().string() + " is not a regular file"},
       }) {
    auto got = c.regularOnly ? ReadRegularFile(c.path) : ReadWholeFile(c.path);
    SCOPED_TRACE(c.path);
    if (c.wantError.empty()) {
      ASSERT_THAT(got, IsOk());
      continue;
    }
    EXPECT_THAT(got, HasErrorText(c.wantError));
    if (c.wantError.ends_with(tooLarge)) {
      EXPECT_THAT(got, ErrorIs(ErrTooLarge()));
    }
  }
}

TEST(MemoryFSTest, FilesAndImpliedDirectories) {
  // A MemoryFile holds views and owns no bytes. Static storage keeps names and contents alive for
  // as long as the tree may use them.
  static constexpr MemoryFile files[] = {{"style.css", "body{}"}, {"i18n/de.json", "{\"a\":\"b\"}"}};
  auto tree = NewMemoryFileSystem(files);

  EXPECT_EQ(ReadName(*tree, "style.css").value(), "body{}");
  EXPECT_EQ(ReadName(*tree, "i18n/de.json").value(), "{\"a\":\"b\"}");

  for (std::string dir : {".", "i18n"}) {
    auto f = tree->Open(dir);
    ASSERT_TRUE(f) << dir;
    EXPECT_TRUE((*f)->Stat()->isDir);
    EXPECT_FALSE((*f)->ReadAll()) << "a directory is not readable";
  }

  auto f = tree->Open("i18n/de.json");
  ASSERT_TRUE(f);
  auto info = (*f)->Stat();
  EXPECT_EQ(info->name, "de.json");
  EXPECT_EQ(info->size, 9);
  EXPECT_FALSE(info->isDir);
  char buf[4];
  // An offset beyond the end, 100 in a file of 9 bytes, is end of file and not an error.
  EXPECT_EQ((*f)->ReadAt(buf, 100).value(), 0u);

  // Names must match exactly here. "./style.css" and "i18n/../style.css" are reported missing,
  // although a disk tree resolves such spellings, and "i18n/" fails while "i18n" opens.
  for (std::string name :
       {"missing.css", "i18n/", "/style.css", "./style.css", "i18n/../style.css", "", "i18n/fr.json"}) {
    auto missing = tree->Open(name);
    EXPECT_THAT(missing, ErrorIs(ErrNotExist())) << name;
  }
}

}  // namespace
}  // namespace lantora::config::types
