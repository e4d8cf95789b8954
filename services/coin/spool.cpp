#include "coin/spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/base/files.hpp"

namespace taluvex::coin {

namespace {

constexpr std::uint32_t MAGIC = 0x31435854;  // "TXC1" on a little-endian board
// Blocks kept for the spool beyond its end, so that coins can still be spooled when the
// disk fills up: about 2700 records.
constexpr off_t RESERVED_BYTES = off_t{64} * 1024;

struct Record {
  std::uint32_t magic;
  std::uint32_t check;
  std::int64_t ts_unix;
  std::int64_t ts_monotonic_ns;
};
static_assert(sizeof(Record) == 24);

// FNV-1a over the two time stamps: a record half written by a power cut, or blocks that
// came back zeroed, fail it.
std::uint32_t check_of(const Record& r) {
  unsigned char bytes[16];
  std::memcpy(bytes, &r.ts_unix, 8);
  std::memcpy(bytes + 8, &r.ts_monotonic_ns, 8);
  std::uint32_t h = 2166136261u;
  for (const unsigned char b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void sync_directory(const std::filesystem::path& dir) {
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  fsync(dfd);
  close(dfd);
}

}  // namespace

CoinSpool::CoinSpool(std::filesystem::path path) : path_(std::move(path)) {
  open_file();
  held_ = read().coins;
}

CoinSpool::~CoinSpool() {
  if (fd_ >= 0) close(fd_);
}

void CoinSpool::open_file() {
  constexpr int FLAGS = O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
  fd_ = open(path_.c_str(), FLAGS | O_CREAT | O_EXCL, 0600);
  if (fd_ >= 0) {
    // A new file's name must survive a power cut as much as the records written into it.
    sync_directory(path_.parent_path());
  } else if (errno == EEXIST) {
    fd_ = open(path_.c_str(), FLAGS);
  }
  if (fd_ < 0) fail("cannot open the coin spool " + path_.string());
  reserve();
}

// The path must still name the file written to, as the database's must: records written
// into a file deleted or renamed away would be gone at the next start.
void CoinSpool::reopen_if_moved() {
  if (fd_ >= 0) {
    struct stat open_st {};
    struct stat path_st {};
    if (fstat(fd_, &open_st) != 0) fail("cannot check the coin spool");
    if (stat(path_.c_str(), &path_st) == 0 && path_st.st_dev == open_st.st_dev &&
        path_st.st_ino == open_st.st_ino) {
      return;
    }
    close(fd_);
    fd_ = -1;
  }
  open_file();
  try {
    // Whatever else lies at the path is not ours to replay; ours is written again.
    if (ftruncate(fd_, 0) != 0) fail("cannot empty the coin spool");
    for (const Coin& coin : held_) write_record(coin);
    if (fsync(fd_) != 0) fail("cannot synchronise the coin spool");
  } catch (...) {
    // Not a file to append to: the next write makes it again.
    close(fd_);
    fd_ = -1;
    throw;
  }
}

CoinSpool::Contents CoinSpool::read() const {
  const std::string bytes = files::read_all(path_);
  Contents out;
  std::size_t at = 0;
  for (; at + sizeof(Record) <= bytes.size(); at += sizeof(Record)) {
    Record r{};
    std::memcpy(&r, bytes.data() + at, sizeof r);
    if (r.magic == MAGIC && r.check == check_of(r)) {
      out.coins.push_back({r.ts_unix, r.ts_monotonic_ns});
    } else {
      ++out.damaged;
    }
  }
  if (at < bytes.size()) ++out.damaged;
  return out;
}

void CoinSpool::append(const Coin& coin) {
  reopen_if_moved();
  write_record(coin);
  if (fsync(fd_) != 0) fail("cannot synchronise the coin spool");
  held_.push_back(coin);
}

void CoinSpool::write_record(const Coin& coin) {
  Record r{MAGIC, 0, coin.ts_unix, coin.ts_monotonic_ns};
  r.check = check_of(r);
  struct stat before {};
  if (fstat(fd_, &before) != 0) fail("cannot write the coin spool");
  const ssize_t n = write(fd_, &r, sizeof r);
  if (n != static_cast<ssize_t>(sizeof r)) {
    const int err = n < 0 ? errno : ENOSPC;
    // A piece of a record would put every later one out of step.
    if (n > 0 && ftruncate(fd_, before.st_size) != 0) {
      // Then the piece, and every record after it, reads as damaged.
    }
    errno = err;
    fail("cannot write the coin spool");
  }
}

void CoinSpool::clear() {
  reopen_if_moved();
  if (ftruncate(fd_, 0) != 0) fail("cannot empty the coin spool");
  if (fsync(fd_) != 0) fail("cannot synchronise the coin spool");
  held_.clear();
  reserve();
}

void CoinSpool::reserve() noexcept {
  // Best effort: a file system without it spools as long as it has room.
  fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, RESERVED_BYTES);
}

}  // namespace taluvex::coin
