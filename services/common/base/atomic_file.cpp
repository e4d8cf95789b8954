#include "common/base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/base/sys_error.hpp"

namespace taluvex::atomic_file {

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& p) {
  sys_error::throw_errno(what + " " + p.string());
}

}  // namespace

void write(const std::filesystem::path& target, std::string_view content, mode_t mode,
           const Check& check) {
  std::filesystem::path tmp_path = target;
  tmp_path.replace_filename("." + target.filename().string() + ".tmp.XXXXXX");
  std::string tmp = tmp_path.string();
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) fail("create temporary for", target);
  const auto give_up = [&](const char* what) {
    const int saved = errno;
    close(fd);
    unlink(tmp.c_str());
    errno = saved;
    fail(what, target);
  };
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      give_up("write");
    }
    done += static_cast<std::size_t>(n);
  }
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
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    unlink(tmp.c_str());
    errno = saved;
    fail("rename onto", target);
  }
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

}  // namespace taluvex::atomic_file
