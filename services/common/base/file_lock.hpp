// An exclusive advisory lock on a whole file, held for one scope, between processes and
// between threads of one process alike: flock(2) conflicts between open files, and every
// lock opens its file anew. POSIX record locks would not do: they never exclude a second
// holder in the same process, and closing any descriptor of the file drops them.
#pragma once

#include <filesystem>
#include <string>

namespace taluvex::file_lock {

class Exclusive {
 public:
  // Creates the parent directory when missing, opens the file for writing (created 0600 when
  // missing, truncated, never through a symbolic link) and waits, without a time limit, for
  // the lock. A failure leaves the lock not held, with the reason in error().
  explicit Exclusive(const std::filesystem::path& path);
  // Releases the lock; the file stays.
  ~Exclusive();
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;

  bool held() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace taluvex::file_lock
