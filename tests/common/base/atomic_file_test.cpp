// Files replaced in one step: the mode given, no temporary left, and a failure that leaves
// the target as it was.
#include "common/base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "support.hpp"

using taluvex::testing::read_file;
using taluvex::testing::TempDir;

// The two writes use different modes, so the second shows that a replacement brings its own mode
// along with its content.
TEST(AtomicFile, ReplacesWithModeAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir.path() / "conf";
  taluvex::atomic_file::write(target, "one\n");
  taluvex::atomic_file::write(target, "two\n", 0600);
  EXPECT_EQ(read_file(target), "two\n");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Counts every entry, hidden ones included, so a temporary left under any name would make it
  // more than 1.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AtomicFile, FailureLeavesTargetAndNoTemporary) {
  TempDir dir;
  const auto target = dir.path() / "sub";
  std::filesystem::create_directory(target);  // a directory cannot be renamed over
  std::filesystem::path file = target / "x";
  taluvex::testing::write_file(file, "keep");
  // The error comes from the last step, the rename, when a temporary may already exist; the count
  // below shows that it was removed.
  EXPECT_THROW(taluvex::atomic_file::write(target, "new"), std::system_error);
  EXPECT_EQ(read_file(file), "keep");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AtomicFile, CheckSeesTheFinishedTemporaryAndCanRefuseIt) {
  TempDir dir;
  const auto target = dir.path() / "conf";
  taluvex::testing::write_file(target, "old\n");
  std::filesystem::path seen;
  // The check runs before the rename, on a file that already has its final content and mode. It
  // lies in the target's directory because a rename cannot cross file systems.
  taluvex::atomic_file::write(target, "accepted\n", 0640, [&](const std::filesystem::path& tmp) {
    seen = tmp;
    EXPECT_EQ(read_file(tmp), "accepted\n");
    EXPECT_EQ(std::filesystem::status(tmp).permissions(), static_cast<std::filesystem::perms>(0640));
    EXPECT_EQ(tmp.parent_path(), target.parent_path());
  });
  EXPECT_EQ(read_file(target), "accepted\n");
  EXPECT_FALSE(std::filesystem::exists(seen));

  // An exception from the check reaches the caller with its own type, and the target keeps its old
  // content.
  const auto refuse = [](const std::filesystem::path&) { throw std::invalid_argument("no"); };
  EXPECT_THROW(taluvex::atomic_file::write(target, "refused\n", 0644, refuse),
               std::invalid_argument);
  EXPECT_EQ(read_file(target), "accepted\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// A sandboxed service may write one file, bound writable on its own in a read-only
// directory: no temporary can be made beside it, and nothing can be renamed onto it.
TEST(AtomicFile, FileBoundAloneInReadOnlyDirectoryIsCheckedThenWrittenOverInPlace) {
  TempDir dir;
  const auto target = dir.path() / "conf";
  taluvex::testing::write_file(target, "the old content, longer than the new\n");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  // Binding the directory onto itself makes it a mount of its own, which can turn read-only
  // without touching the rest of the file system. Mounting needs privileges; without them the test
  // fails here.
  ASSERT_EQ(mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr), 0);
  // Declared after dir, so it is destroyed first and the mounts are gone before the directory is
  // removed. The file's mount lies on top of the directory's and is detached first.
  struct Unmount {
    std::filesystem::path dir, file;
    ~Unmount() {
      umount2(file.c_str(), MNT_DETACH);
      umount2(dir.c_str(), MNT_DETACH);
    }
  } unmount{dir.path(), target};
  ASSERT_EQ(mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
            0);
  ASSERT_EQ(mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0);
  // The file's bind starts with the read-only flag of the mount it was taken from; this remount
  // without MS_RDONLY makes the file alone writable.
  ASSERT_EQ(mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr), 0);
  EXPECT_THROW(taluvex::atomic_file::write(target, "new\n"), std::system_error);

  const auto refuse = [](const std::filesystem::path&) { throw std::invalid_argument("no"); };
  EXPECT_THROW(taluvex::atomic_file::write_or_overwrite(target, "refused\n", 0644, refuse),
               std::invalid_argument);
  EXPECT_EQ(read_file(target), "the old content, longer than the new\n");

  std::filesystem::path seen;
  taluvex::atomic_file::write_or_overwrite(target, "new\n", 0644,
                                           [&](const std::filesystem::path& tmp) {
                                             seen = tmp;
                                             EXPECT_EQ(read_file(tmp), "new\n");
                                           });
  // The new text is shorter than the old, so a missing truncation would leave a tail of old
  // content.
  EXPECT_EQ(read_file(target), "new\n");
  EXPECT_NE(seen.parent_path(), dir.path());
  EXPECT_FALSE(std::filesystem::exists(seen));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // Written in place, the file keeps its own 0640; the 0644 passed in is not applied.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}
