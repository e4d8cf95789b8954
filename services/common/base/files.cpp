/*
 * Reads whole files into strings and re-roots absolute paths, passing errno failures to sys_error.
 */
#include "common/base/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/base/sys_error.hpp"

namespace taluvex::files {

std::string read_all(const std::filesystem::path& p) {
  const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) sys_error::throw_errno();
  std::string content;
  char buf[8192];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's error is saved first.
      const int saved = errno;
      close(fd);
      sys_error::throw_errno(saved);
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return content;
}

std::filesystem::path under(const std::filesystem::path& root, const std::filesystem::path& abs) {
  // Joining an absolute path would discard root; relative_path makes /etc/hosts under /mnt into
  // /mnt/etc/hosts.
  return root / abs.relative_path();
}

}  // namespace taluvex::files
