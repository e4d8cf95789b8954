#include "session/conntrack.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/base/files.hpp"
#include "common/base/text.hpp"
#include "session/logger.hpp"

namespace taluvex::session {

namespace {

// The errno of the first step that failed, 0 on success. /proc refuses a value at write or
// at close, never by a short write.
int write_whole(const std::filesystem::path& path, std::string_view value) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return errno;
  int failure = 0;
  if (write(fd, value.data(), value.size()) < 0) failure = errno;
  if (close(fd) != 0 && failure == 0) failure = errno;
  return failure;
}

}  // namespace

void tune_conntrack(const std::filesystem::path& root) {
  for (const ConntrackSetting& setting : CONNTRACK_TUNING) {
    const std::filesystem::path path = files::under(root, setting.path);
    const std::string name = path.filename().string();
    const int failure = write_whole(path, setting.value);
    if (failure == 0) {
      logger()->info("conntrack: {} = {}", name, setting.value);
    } else if (failure == ENOENT) {
      logger()->warn("conntrack: {} absent (nf_conntrack not loaded yet?)", path.string());
    } else if (failure == EACCES || failure == EPERM) {
      // The kernel lets only the host's first network namespace set the table's size: in a
      // namespace of its own (a container, a trial run) the host's value holds.
      logger()->debug("conntrack: {} is the host's to set here, left as it is", name);
    } else {
      logger()->warn("conntrack: could not set {}: {}", name, std::strerror(failure));
    }
  }
}

std::int64_t conntrack_count(const std::filesystem::path& root) {
  try {
    return text::parse_int(files::read_all(files::under(root, CONNTRACK_COUNT))).value_or(0);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace taluvex::session
