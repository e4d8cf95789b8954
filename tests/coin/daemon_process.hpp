// The coin daemon started as a program inside the test sandbox, its standard output and
// error captured to a file, and the small waits the tests need around it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include "built.hpp"
#include "support.hpp"

namespace taluvex::coin::testing {

// The shipped program (libgpiod backend) and its test build (scripted backend).
inline const std::string COIN_BIN = taluvex::testing::built("taluvex_coin");
inline const std::string COIN_FAKE_BIN = taluvex::testing::built("taluvex_coin_fake");

using namespace std::chrono_literals;

class DaemonProcess {
 public:
  // Starts binary with args, and the test's environment plus env (TALUVEX_LOG_LEVEL is INFO
  // unless env says otherwise).
  explicit DaemonProcess(const std::string& binary,
                         const std::map<std::string, std::string>& env = {},
                         const std::vector<std::string>& args = {});
  ~DaemonProcess();  // kills the daemon if it still runs
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Waits until the output holds a line containing text; false when limit passed or the
  // daemon ended first.
  bool wait_for(const std::string& text, std::chrono::seconds limit = 30s);
  void signal(int sig) const;
  pid_t pid() const { return pid_; }
  // The exit status (128 + signal number when a signal ended it); -1 when it was still
  // running after limit (it is then killed).
  int wait_exit(std::chrono::seconds limit = 60s);
  bool running();

  // Output lines without their time stamp, as "LEVEL message" (standard error as written).
  std::vector<std::string> lines() const;
  std::string output() const;
  // Index of the first line at or after from that contains text, or -1.
  int find(const std::string& text, int from = 0) const;

 private:
  taluvex::testing::TempDir dir_;
  std::filesystem::path output_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Polls until done() is true; false when limit passed first.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s);

// Polls until the path exists (or, with exists false, is gone).
bool wait_for_path(const std::filesystem::path& path, bool exists = true,
                   std::chrono::seconds limit = 30s);

// Upserts one config row of the state database.
void set_config(const std::string& key, const std::string& value);

// (ts_unix, ts_monotonic_ns) of every coin_events row, in insertion order.
std::vector<std::pair<std::int64_t, std::int64_t>> coin_rows();

// Another connection's write transaction on the state database, as a busy service holds it.
class WriteLock {
 public:
  WriteLock();
  void release();

 private:
  SQLite::Database conn_;
  std::optional<SQLite::Transaction> txn_;
};

// count edge times from start, step apart.
std::vector<std::int64_t> every(std::int64_t start, std::int64_t step, int count);

// Writes into a filler file until the file system refuses another byte; throws when it
// still has room then.
void fill_disk(const std::filesystem::path& filler);

// The test build, once it watches for pulses and its socket is up.
std::unique_ptr<DaemonProcess> start_watching(const std::map<std::string, std::string>& env = {});

}  // namespace taluvex::coin::testing
