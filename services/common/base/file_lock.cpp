/*
 * Ties a flock(2) lock to an open descriptor: the constructor opens and locks, the destructor
 * closes, and after a failure fd_ is -1.
 */
#include "common/base/file_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace taluvex::file_lock {

Lock::Lock(const std::filesystem::path& path, Wait wait, bool shared) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    error_ = fmt::format("create {}: {}", path.parent_path().string(), ec.message());
    return;
  }
  // Without O_CLOEXEC a program started meanwhile would inherit the descriptor and keep the lock
  // held after this object closes its own.
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    error_ = fmt::format("open {}: {}", path.string(), std::strerror(errno));
    return;
  }
  const int operation = (shared ? LOCK_SH : LOCK_EX) | (wait == Wait::never ? LOCK_NB : 0);
  while (flock(fd_, operation) != 0) {
    // A signal handler ended the wait, not a failure, so ask again.
    if (errno == EINTR) continue;
    busy_ = errno == EWOULDBLOCK;
    error_ = busy_ ? fmt::format("{} is held by another", path.string())
                   : fmt::format("flock {}: {}", path.string(), std::strerror(errno));
    close(fd_);
    fd_ = -1;
    return;
  }
}

Lock::~Lock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace taluvex::file_lock
