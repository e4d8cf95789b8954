#include "common/base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/base/sys_error.hpp"

namespace taluvex::atomic_file {

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& p) {
  sys_error::throw_errno(what + " " + p.string());
}

// Writes all of the content at the descriptor's offset; false with errno on failure.
bool write_all(int fd, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A finished, synced temporary "<dir>/.<name>.tmp.XXXXXX" with the content and the mode,
// which the check has accepted; removed again on any failure.
std::string checked_temporary(const std::filesystem::path& dir, const std::filesystem::path& target,
                              std::string_view content, mode_t mode, const Check& check) {
  std::string tmp = (dir / ("." + target.filename().string() + ".tmp.XXXXXX")).string();
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) fail("create temporary for", target);
  const auto give_up = [&](const char* what) {
    const int saved = errno;
    close(fd);
    unlink(tmp.c_str());
    errno = saved;
    fail(what, target);
  };
  if (!write_all(fd, content)) give_up("write");
  if (fsync(fd) != 0) give_up("fsync");
  if (fchmod(fd, mode) != 0) give_up("chmod");
  if (close(fd) != 0) {
    unlink(tmp.c_str());
    fail("close", target);
  }
  if (check) {
    try {
      check(tmp);
    } catch (...) {
      unlink(tmp.c_str());
      throw;
    }
  }
  return tmp;
}

// The new content first, then the cut: the file is never empty on the way.
void overwrite(const std::filesystem::path& target, std::string_view content) {
  const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) fail("open", target);
  const auto give_up = [&](const char* what) {
    const int saved = errno;
    close(fd);
    errno = saved;
    fail(what, target);
  };
  if (!write_all(fd, content)) give_up("write");
  if (ftruncate(fd, static_cast<off_t>(content.size())) != 0) give_up("truncate");
  if (fsync(fd) != 0) give_up("fsync");
  if (close(fd) != 0) fail("close", target);
}

}  // namespace

void write(const std::filesystem::path& target, std::string_view content, mode_t mode,
           const Check& check) {
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  const std::string tmp = checked_temporary(dir, target, content, mode, check);
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    unlink(tmp.c_str());
    errno = saved;
    fail("rename onto", target);
  }
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

void write_or_overwrite(const std::filesystem::path& target, std::string_view content,
                        mode_t mode, const Check& check) {
  try {
    write(target, content, mode, check);
    return;
  } catch (const std::system_error& e) {
    // EROFS: no temporary beside it; EBUSY, EXDEV: a file bound onto the path is not
    // renamed over.
    if (e.code() != std::errc::read_only_file_system &&
        e.code() != std::errc::device_or_resource_busy &&
        e.code() != std::errc::cross_device_link) {
      throw;
    }
    struct stat st {};
    if (lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw;
  }
  const std::string copy =
      checked_temporary(std::filesystem::temp_directory_path(), target, content, mode, check);
  unlink(copy.c_str());
  overwrite(target, content);
}

}  // namespace taluvex::atomic_file
