// An exclusive advisory lock on a whole file, held for one scope, between processes and
// between threads of one process alike: flock(2) conflicts between open files, and every
// lock opens its file anew. POSIX record locks would not do: they never exclude a second
// holder in the same process, and closing any descriptor of the file drops them.
#pragma once

#include <filesystem>
#include <string>

namespace taluvex::file_lock {

// Whether taking the lock waits for another holder to let go.
enum class Wait { until_free, never };

class Exclusive {
 public:
  // Creates the parent directory when missing, opens the file for writing (created 0600 when
  // missing, truncated, never through a symbolic link) and waits, without a time limit, for
  // the lock; with Wait::never it gives up at once when another holds it, and busy() says so.
  // A failure leaves the lock not held, with the reason in error().
  explicit Exclusive(const std::filesystem::path& path, Wait wait = Wait::until_free);
  // Releases the lock; the file stays.
  ~Exclusive();
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;

  bool held() const { return fd_ >= 0; }
  // Not held because another holder had it (Wait::never only).
  bool busy() const { return busy_; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  bool busy_ = false;
  std::string error_;
};

}  // namespace taluvex::file_lock
