// Shared test helpers: the sandbox guard, captured log lines, scripted fake host commands,
// scratch directories, host commands that must succeed, the state database (a fresh one, the
// fixture over it, raw rows and a lock held by another connection), and a file lock's waiters.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/fmt.hpp"

namespace taluvex::testing {

// True inside tests/support/sandbox (private namespaces, tmpfs /run and /var/lib).
bool in_sandbox();

// Keeps the message of every log line written while it lives (without time stamp or level;
// levels() gives the level names, "INFO", "WARNING", ... in the same order).
class LogCapture {
 public:
  class Sink;
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  std::vector<std::string> levels() const;
  // Lines (without time stamp) that contain the text.
  bool contains(const std::string& text) const;
  std::size_t count(const std::string& text) const;
  void clear();

 private:
  std::shared_ptr<Sink> sink_;
};

// A sink that holds the thread writing its first line inside it until release(), as a
// standard output nobody reads would: a queued logger's writer stays there while its queue
// fills. It keeps every message, the first one too.
class GateSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Each wait is false when limit passed before what it waits for.
  bool wait_entered(std::chrono::seconds limit = std::chrono::seconds(30));
  void release();
  std::vector<std::string> lines();
  // Until done holds of the lines.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::seconds limit = std::chrono::seconds(30));

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::mutex gate_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
  std::vector<std::string> lines_;
};

// A fresh scratch directory under parent, removed at the end of the test. Throws
// std::system_error when it cannot be made.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Drives the fake host commands of tests/support/fakebin (first on PATH in the sandbox).
class FakeCommands {
 public:
  FakeCommands();
  ~FakeCommands();
  void answer(const std::string& name, const std::string& out, int rc = 0,
              const std::string& err = "");
  void script(const std::string& name, const std::string& bash_body);
  void sleep(const std::string& name, double seconds);
  // From hold on, every call of the command waits before answering (after its call is
  // logged) until release: a command that runs as long as the test wants, whatever the
  // machine's speed. A hold still in place at the end lets go with the scratch directory.
  void hold(const std::string& name);
  void release(const std::string& name);
  // Whether a call of the command that was held still runs (the caller has not cut it).
  bool held_call_runs(const std::string& name) const;
  // Every call since the start, each as its argv (name first).
  std::vector<std::vector<std::string>> calls() const;
  std::vector<std::vector<std::string>> calls(const std::string& name) const;
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Replaces the file's content; throws std::system_error when it cannot be written whole.
void write_file(const std::filesystem::path& p, const std::string& content);
std::string read_file(const std::filesystem::path& p);
// The permission bits of a file (a failed stat is a test failure and gives 0).
mode_t mode_of(const std::filesystem::path& p);

// Runs a host command (30 s at most) and fails the test when it does not succeed.
void run_ok(const std::vector<std::string>& argv, const std::string& input = "");

// Removes the state database with its -wal and -shm files.
void remove_db();
// Removes the state database and creates it anew through init_db.
void fresh_db();
// Records the device as the segment's board, as the router API does at a board's first login.
void record_board(std::int64_t vlan, const std::string& ip,
                  const std::string& mac = "02:00:00:00:0b:0d");
// Runs SQL on the state database, as an older release or another process might have.
void exec_sql(const std::string& sql);
// Stores a config row as it is, past every validator (updated_at 1).
void put_config(const std::string& key, const std::string& value);
// Every config row, key to stored text.
std::map<std::string, std::string> config_rows();
// Rows of a table.
std::int64_t count_rows(const std::string& table);
// A reservation row as an older release may have left it, past the store's checks
// (created_at and updated_at 1).
void put_reservation_row(const std::string& mac, const std::string& ip,
                         const std::string& label = "");

// The fixture of tests over the state database: logging set up, a fresh database, and the
// wall clock pinned at the moment the test passes (PINNED_AT by default) until the test ends.
class StateDbTest : public ::testing::Test {
 public:
  static constexpr double PINNED_AT = 1779000000;

 protected:
  explicit StateDbTest(double pinned_at = PINNED_AT) : pinned_at_(pinned_at) {}
  void SetUp() override;
  void TearDown() override;

 private:
  double pinned_at_;
};

// Another connection holding the database's exclusive lock until released, as a busy
// process would. In WAL mode readers pass a writer, so the database is put back into
// rollback-journal mode first: then no other connection can read it either, and every read
// fails once its busy time-out (5 s) has run out. Other threads must hold no connection.
class DatabaseLock {
 public:
  DatabaseLock();
  void release();

 private:
  SQLite::Database conn_;
  std::optional<SQLite::Transaction> txn_;
};

// Whether a holder, of any process, waits for the flock on path: a blocked lock ("->" in
// /proc/locks) on its inode. False while the path does not exist.
bool someone_waits_for(const char* path);

// Whether the path (symbolic links followed) is the root of a mount, such as a program with
// a stand-in bound over it. Throws std::system_error when it cannot be looked at.
bool is_mount_point(const std::filesystem::path& p);

// A mount in the sandbox's private mount namespace (a small tmpfs, or a fake program bound
// over a fixed path), undone when it goes out of scope. Throws std::system_error on failure,
// and std::runtime_error for a target that is already a mount point (but a directory bound
// onto itself): a stand-in left by a test that died is never stacked over.
class ScopedMount {
 public:
  ScopedMount(const std::string& source, const std::filesystem::path& target, const char* fstype,
              unsigned long flags, const std::string& options = "");
  ~ScopedMount();
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

 private:
  std::filesystem::path target_;
};

// The program at a fixed path kept reachable at dir/<its name> (a new file there, which the
// program is bound onto) while a stand-in is bound over the fixed path; dir is a fresh
// directory of the caller's. Refuses (std::runtime_error) a program path that is already a
// mount point: that is a stand-in left in place, and taking it for the real program would
// lose the real one.
class KeptProgram {
 public:
  KeptProgram(const std::filesystem::path& program, const std::filesystem::path& dir);
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  ScopedMount mount_;
};

// The fake program of tests/support/fakebin bound over a fixed path such as /usr/sbin/nft or
// /usr/sbin/ip, for code that runs a program by its absolute path: FakeCommands drives it
// under the path's last component ("nft", "ip"). Undone when it goes out of scope.
ScopedMount stand_in(const std::filesystem::path& program);

// A veth pair in the sandbox's network namespace under the name a test wants ("eth1",
// "eth0.11", "ppp3": this kernel has no 802.1Q and no PPP, but names are all the code looks
// at). The peer is the name with "-p" appended. Deleted, with its peer, at scope end.
// Throws std::runtime_error when ip refuses.
class ScopedVeth {
 public:
  explicit ScopedVeth(std::string name);
  ~ScopedVeth();
  ScopedVeth(const ScopedVeth&) = delete;
  ScopedVeth& operator=(const ScopedVeth&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A box-side veth box_iface with box_cidr, up, and its peer (named ns + "0") in network
// namespace ns, made here, with lo up, the client addresses and one route (route_to via
// via). They last as long as the sandbox. Throws std::runtime_error when ip refuses.
void link_namespace(const std::string& box_iface, const std::string& box_cidr,
                    const std::string& ns, const std::vector<std::string>& client_cidrs,
                    const std::string& route_to, const std::string& via);

// Runs fn on a thread that entered network namespace ns (one of `ip netns add`): the sockets
// it makes stay in that namespace. Throws std::runtime_error when it cannot enter it.
void in_namespace(const std::string& ns, const std::function<void()>& fn);

// A TCP socket of network namespace ns (the sandbox's own for ""), made by a thread that
// entered it; it stays there. Throws std::runtime_error when it cannot be made.
int socket_in(const std::string& ns);

// tests/support/tc-stand-in bound over /usr/sbin/tc, for what this kernel cannot do: it
// answers the fw filter add and delete and the police filter add itself (success), fails the
// commands a test scripts, and hands everything else to the real tc, kept reachable (its
// path in TALUVEX_REAL_TC). Every call lands in the FakeCommands log; the FakeCommands given
// must outlive this.
class TcStandIn {
 public:
  explicit TcStandIn(const FakeCommands& fake);
  ~TcStandIn();
  TcStandIn(const TcStandIn&) = delete;
  TcStandIn& operator=(const TcStandIn&) = delete;

  // Every command whose words, joined by single spaces, contain `words` (single or in a
  // batch) fails with `message` on standard error instead of running.
  void fail(const std::string& words, const std::string& message);
  // Every tc command in order, without the program name: a single run's arguments, and each
  // line of a batch; not the batch invocation itself.
  std::vector<std::vector<std::string>> commands() const;
  // How many tc processes ran.
  std::size_t processes() const;
  // Runs the real tc, unrecorded (to read back what the kernel holds); its standard output.
  // Throws std::runtime_error when it fails. The real tc is the one a live TcStandIn keeps.
  static std::string real(const std::vector<std::string>& args);
  // What the kernel holds on an interface, read with the real tc, sorted:
  // HTB classes as "1:96 parent 1:1 rate 8Kbit ceil 5Mbit" ("1:1 root rate ..." for a root
  // class), and the u32 filters under 1: that classify, in whatever hash table, as
  // "10.0.10.150 1:96" (destination, flowid), one entry per filter, duplicates kept.
  static std::vector<std::string> classes(const std::string& iface);
  static std::vector<std::string> u32_filters(const std::string& iface);

 private:
  const FakeCommands& fake_;
  TempDir real_dir_{"/run"};
  KeptProgram real_;
  ScopedMount stand_in_;
};

}  // namespace taluvex::testing
