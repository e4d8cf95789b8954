// An advisory lock on a whole file, exclusive or shared, held for one scope, between
// processes and between threads of one process alike: flock(2) conflicts between open files,
// and every lock opens its file anew. POSIX record locks would not do: they never exclude a second
// holder in the same process, and closing any descriptor of the file drops them.
#pragma once

#include <filesystem>
#include <string>

namespace taluvex::file_lock {

// Whether taking the lock waits for another holder to let go.
enum class Wait { until_free, never };

// An advisory lock on a file, held for one scope: exclusive or shared.
class Lock {
 public:
  // Releases the lock; the file stays.
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Not held because another holder had it (Wait::never only).
  bool busy() const { return busy_; }
  const std::string& error() const { return error_; }

 protected:
  // Creates the parent directory when missing, opens the file for writing (created 0600 when
  // missing, truncated, never through a symbolic link) and waits, without a time limit, for
  // the lock; with Wait::never it gives up at once when another holds it, and busy() says so.
  // A failure leaves the lock not held, with the reason in error().
  Lock(const std::filesystem::path& path, Wait wait, bool shared);

 private:
  int fd_ = -1;
  bool busy_ = false;
  std::string error_;
};

// No other holder, shared or exclusive, while it is held.
class Exclusive : public Lock {
 public:
  explicit Exclusive(const std::filesystem::path& path, Wait wait = Wait::until_free)
      : Lock(path, wait, false) {}
};

// Held beside other shared holders, never beside an exclusive one.
class Shared : public Lock {
 public:
  explicit Shared(const std::filesystem::path& path, Wait wait = Wait::until_free)
      : Lock(path, wait, true) {}
};

}  // namespace taluvex::file_lock
