#include "support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/json.hpp"
#include "common/base/log.hpp"
#include "common/base/sys_error.hpp"
#include "common/base/text.hpp"

namespace taluvex::testing {

// ScopedMount and ScopedVeth ask this first, so that a test started outside the sandbox does not
// change the host's mounts or interfaces.
bool in_sandbox() { return std::filesystem::exists("/run/.taluvex-sandbox"); }

// base_sink holds mutex_ while it calls sink_it_, so the same mutex guards entries_ here. snapshot
// hands out a copy, which a test can walk while other threads go on logging.
class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<std::string, std::string>> snapshot() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Indexed by spdlog's level number, from trace (0) to off (6); trace is reported as "DEBUG"
    // like debug itself. The payload is copied because it is valid only during the call.
    static const char* const names[] = {"DEBUG", "DEBUG",    "INFO", "WARNING",
                                        "ERROR", "CRITICAL", ""};
    entries_.emplace_back(names[msg.level], std::string(msg.payload.begin(), msg.payload.end()));
  }
  void flush_() override {}

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { log::add_sink(sink_); }

LogCapture::~LogCapture() { log::remove_sink(sink_); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (auto& [level, message] : sink_->snapshot()) out.push_back(message);
  return out;
}

std::vector<std::string> LogCapture::levels() const {
  std::vector<std::string> out;
  for (auto& [level, message] : sink_->snapshot()) out.push_back(level);
  return out;
}

bool LogCapture::contains(const std::string& t) const { return count(t) > 0; }

// Counts lines, not occurrences: a line holding t twice adds one. An empty t matches each line.
std::size_t LogCapture::count(const std::string& t) const {
  std::size_t n = 0;
  for (const auto& l : lines()) n += l.find(t) != std::string::npos;
  return n;
}

void LogCapture::clear() { sink_->clear(); }

// A message that came before this call counts too, since entered_ is a kept flag and not just a
// signal. False means the limit ran out first.
bool GateSink::wait_entered(std::chrono::seconds limit) {
  std::unique_lock lock(gate_);
  return changed_.wait_for(lock, limit, [this] { return entered_; });
}

// open_ stays set, so the message held at the gate and those after it pass without waiting.
void GateSink::release() {
  const std::lock_guard lock(gate_);
  open_ = true;
  changed_.notify_all();
}

std::vector<std::string> GateSink::lines() {
  const std::lock_guard lock(gate_);
  return lines_;
}

// done runs with gate_ held, at the start and after each wake-up, so it must not call lines() or
// release(), which take gate_ themselves.
bool GateSink::wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                        std::chrono::seconds limit) {
  std::unique_lock lock(gate_);
  return changed_.wait_for(lock, limit, [&] { return done(lines_); });
}

// Announces the message, then blocks the logging thread until release(). The wait gives gate_ up
// meanwhile, or wait_entered and release could never get in. The second notification, after the
// line is stored, is the one wait_for needs.
void GateSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::unique_lock lock(gate_);
  entered_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return open_; });
  lines_.emplace_back(msg.payload.data(), msg.payload.size());
  changed_.notify_all();
}

TempDir::TempDir(const std::filesystem::path& parent) {
  std::string tmpl = (parent / "taluvex-test.XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's in place, so it needs a writable string; path_
  // is taken from it afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) sys_error::throw_errno("mkdtemp in " + parent.string());
  path_ = tmpl;
}

// The exchange leaves other with an empty path, which its destructor reads as nothing to remove; a
// plain move promises no particular value.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

FakeCommands::FakeCommands() {
  // Replaces any value already set, so a second instance would take the fake commands over from
  // the first, and whichever ends first unsets both variables.
  setenv("TALUVEX_FAKE_DIR", dir_.path().c_str(), 1);
  setenv("TALUVEX_FAKE_LOG", (dir_.path() / "calls.log").c_str(), 1);
}

FakeCommands::~FakeCommands() {
  unsetenv("TALUVEX_FAKE_DIR");
  unsetenv("TALUVEX_FAKE_LOG");
}

// The three files are rewritten together, so an empty err clears the error text of an earlier
// answer.
void FakeCommands::answer(const std::string& name, const std::string& out, int rc,
                          const std::string& err) {
  write_file(dir() / (name + ".out"), out);
  write_file(dir() / (name + ".err"), err);
  write_file(dir() / (name + ".rc"), std::to_string(rc));
}

void FakeCommands::script(const std::string& name, const std::string& bash_body) {
  write_file(dir() / (name + ".sh"), bash_body);
}

void FakeCommands::sleep(const std::string& name, double seconds) {
  write_file(dir() / (name + ".sleep"), std::to_string(seconds));
}

// The file's presence is the hold and release() removes it. The similarly named .held file is a
// different one: held_call_runs reads process ids from it, one a line.
void FakeCommands::hold(const std::string& name) { write_file(dir() / (name + ".hold"), ""); }

void FakeCommands::release(const std::string& name) {
  std::filesystem::remove(dir() / (name + ".hold"));
}

bool FakeCommands::held_call_runs(const std::string& name) const {
  const std::filesystem::path held = dir() / (name + ".held");
  if (!std::filesystem::exists(held)) return false;
  for (const auto& pid : text::split(read_file(held), '\n')) {
    if (pid.empty()) continue;
    // A process that is gone has no stat file and fails the read. The last ") " is sought because
    // a command's name may itself contain one: in "7 (a) b) S 1" the state is S.
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    // The state follows the command's name in parentheses; a zombie has ended.
    if (std::getline(stat, line) && line.rfind(") ") != std::string::npos &&
        line.substr(line.rfind(") ") + 2, 1) != "Z") {
      return true;
    }
  }
  return false;
}

// One call a line, its words separated by tabs, the program's name first. A missing log means that
// nothing was called yet.
std::vector<std::vector<std::string>> FakeCommands::calls() const {
  std::vector<std::vector<std::string>> out;
  if (!std::filesystem::exists(dir() / "calls.log")) return out;
  for (const auto& line : text::split(read_file(dir() / "calls.log"), '\n')) {
    if (!line.empty()) out.push_back(text::split(line, '\t'));
  }
  return out;
}

std::vector<std::vector<std::string>> FakeCommands::calls(const std::string& name) const {
  std::vector<std::vector<std::string>> out;
  for (auto& c : calls()) {
    if (c[0] == name) out.push_back(c);
  }
  return out;
}

// Replaces the content of an existing file but keeps its mode; 0644, less the umask, applies to a
// new one.
void write_file(const std::filesystem::path& p, const std::string& content) {
  const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) sys_error::throw_errno("write " + p.string());
  std::size_t done = 0;
  while (done < content.size()) {
    // write may take only part of the data, so the loop goes on from done; an interrupted call is
    // simply repeated.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may change errno, so the cause of the failure is saved first.
      const int saved = errno;
      close(fd);
      sys_error::throw_errno(saved, "write " + p.string());
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (close(fd) != 0) sys_error::throw_errno("write " + p.string());
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) {
    ADD_FAILURE() << "stat " << p << ": " << std::strerror(errno);
    return 0;
  }
  // Keeps the permission bits with setuid, setgid and sticky and drops the file type: 0100644
  // becomes 0644. The 0 returned for a failed stat comes with a recorded test failure, which sets
  // it apart from a real mode of 0.
  return st.st_mode & 07777;
}

// A file that cannot be opened reads as empty, without an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void run_ok(const std::vector<std::string>& argv, const std::string& input) {
  const auto r = command::run(argv, {.timeout = std::chrono::seconds(30), .input = input});
  // A failed ASSERT returns from run_ok alone; the calling test goes on unless it checks for the
  // failure.
  ASSERT_TRUE(r.ok()) << command::describe(argv) << ": " << r.message();
}

void remove_db() {
  // SQLite keeps its write-ahead log and shared memory beside the database. Left behind, they
  // could be taken for those of the next database at the same path. Removing a file that does not
  // exist is no error.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(std::string(db::DB_PATH) + suffix);
  }
}

// In /proc/locks a blocked request is marked "->" and its file given as device numbers and inode.
// The colon and the blank around the number make the match whole: ":4567 " is not found in ":14567
// ".
bool someone_waits_for(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool is_mount_point(const std::filesystem::path& p) {
  struct statx st {};
  if (statx(AT_FDCWD, p.c_str(), 0, 0, &st) != 0) sys_error::throw_errno("statx " + p.string());
  // The mask says whether the kernel fills in this attribute at all. Without the check, a kernel
  // that does not would make each path look like no mount point.
  if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) {
    throw std::runtime_error("this kernel does not tell mount roots apart");
  }
  return (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

ScopedMount::ScopedMount(const std::string& source, const std::filesystem::path& target,
                         const char* fstype, unsigned long flags, const std::string& options)
    : target_(target) {
  if (!in_sandbox()) throw std::runtime_error("mounts are made only inside the sandbox");
  // Binding a path onto itself is let through even if it is a mount point already; other mounts
  // would stack on top of what is there. A throw from this constructor skips the destructor, so a
  // mount that was refused never detaches the one found in place.
  const bool onto_itself = (flags & MS_BIND) != 0 && std::filesystem::path(source) == target;
  if (!onto_itself && is_mount_point(target)) {
    throw std::runtime_error(target.string() +
                             " is already a mount point (a stand-in left in place?)");
  }
  if (mount(source.c_str(), target.c_str(), fstype, flags,
            options.empty() ? nullptr : options.c_str()) != 0) {
    sys_error::throw_errno("mount on " + target.string());
  }
}

// MNT_DETACH takes the mount out of the tree at once even while a process still runs or reads from
// it; a plain unmount would fail as busy.
ScopedMount::~ScopedMount() { umount2(target_.c_str(), MNT_DETACH); }

namespace {

std::string support_file(const char* name) {
  const char* support_dir = std::getenv("TALUVEX_SUPPORT_DIR");
  if (!support_dir) throw std::runtime_error("stand-ins exist only inside the sandbox");
  return std::string(support_dir) + "/" + name;
}

// A new empty file at real for the program to be bound onto: an existing one is refused, as
// is a program path that already has something bound over it.
std::string checked_program(const std::filesystem::path& program,
                            const std::filesystem::path& real) {
  if (is_mount_point(program)) {
    throw std::runtime_error(program.string() +
                             " is already a mount point: a stand-in left in place is not the "
                             "real program");
  }
  const int fd = open(real.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) sys_error::throw_errno("create " + real.string());
  close(fd);
  return program.string();
}

}  // namespace

// The bind mount keeps the real program reachable under dir after its usual path is covered. path_
// is used to build mount_, so it has to be initialised first, and checked_program makes the file
// the mount needs as its target.
KeptProgram::KeptProgram(const std::filesystem::path& program, const std::filesystem::path& dir)
    : path_(dir / program.filename()),
      mount_(checked_program(program, path_), path_, nullptr, MS_BIND) {}

ScopedMount stand_in(const std::filesystem::path& program) {
  return ScopedMount(support_file("fakebin/_fake"), program, nullptr, MS_BIND);
}

void exec_sql(const std::string& sql) { db::open_db(false).exec(sql); }

void put_config(const std::string& key, const std::string& value) {
  SQLite::Database conn = db::open_db(false);
  // A key set twice keeps the last value. The fixed updated_at makes the row the same in each run.
  db::statement(conn, "INSERT OR REPLACE INTO config(key, value, updated_at) VALUES (?, ?, 1)",
                key, value)
      .exec();
}

namespace {

std::string run_or_throw(const std::vector<std::string>& argv) {
  const command::Result r = command::run(argv, {.timeout = std::chrono::seconds(10), .input = {}});
  if (!r.ok()) throw std::runtime_error(command::describe(argv) + ": " + r.message());
  return r.out;
}

constexpr const char* TC_PATH = "/usr/sbin/tc";

}  // namespace

// Several client addresses share one interface and so one MAC. The peer is moved before it is
// configured, since a move drops addresses and sets the link down, and the route comes last
// because its gateway is reachable only over an interface that is up and has an address.
void link_namespace(const std::string& box_iface, const std::string& box_cidr,
                    const std::string& ns, const std::vector<std::string>& client_cidrs,
                    const std::string& route_to, const std::string& via) {
  const std::string peer = ns + "0";
  run_or_throw({"ip", "netns", "add", ns});
  run_or_throw({"ip", "link", "add", box_iface, "type", "veth", "peer", "name", peer});
  run_or_throw({"ip", "addr", "add", box_cidr, "dev", box_iface});
  run_or_throw({"ip", "link", "set", box_iface, "up"});
  run_or_throw({"ip", "link", "set", peer, "netns", ns});
  run_or_throw({"ip", "-n", ns, "link", "set", "lo", "up"});
  for (const auto& cidr : client_cidrs) {
    run_or_throw({"ip", "-n", ns, "addr", "add", cidr, "dev", peer});
  }
  run_or_throw({"ip", "-n", ns, "link", "set", peer, "up"});
  run_or_throw({"ip", "-n", ns, "route", "add", route_to, "via", via});
}

// setns changes the calling thread alone, so fn runs on a thread made for it and the caller never
// leaves its own namespace. The join comes before the return, so fn may capture the caller's
// locals by reference.
void in_namespace(const std::string& ns, const std::function<void()>& fn) {
  std::exception_ptr failure;
  std::thread([&] {
    try {
      const int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      // CLONE_NEWNET makes setns refuse a file that is not a network namespace. The thread stays
      // in the namespace after the descriptor is closed.
      const bool entered = nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0;
      if (nsfd >= 0) close(nsfd);
      if (!entered) throw std::runtime_error("cannot enter network namespace " + ns);
      fn();
    } catch (...) {
      // An exception that left the thread would end the program, so it is carried over and thrown
      // again in the caller.
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

// The caller owns the plain descriptor returned and has to close it.
int socket_in(const std::string& ns) {
  const auto make = [] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); };
  int fd = -1;
  if (ns.empty()) {
    fd = make();
  } else {
    in_namespace(ns, [&] { fd = make(); });
  }
  if (fd < 0) throw std::runtime_error("no socket in namespace " + ns);
  return fd;
}

ScopedVeth::ScopedVeth(std::string name) : name_(std::move(name)) {
  if (!in_sandbox()) throw std::runtime_error("interfaces are made only inside the sandbox");
  run_or_throw({"ip", "link", "add", name_, "type", "veth", "peer", "name", name_ + "-p"});
}

// Deleting one end of a veth removes its peer too. The result is not looked at, so a link the test
// already deleted is no failure.
ScopedVeth::~ScopedVeth() {
  command::run({"ip", "link", "delete", name_}, {.timeout = std::chrono::seconds(10), .input = {}});
}

TcStandIn::TcStandIn(const FakeCommands& fake)
    : fake_(fake),
      real_(TC_PATH, real_dir_.path()),
      stand_in_(support_file("tc-stand-in"), TC_PATH, nullptr, MS_BIND) {
  setenv("TALUVEX_REAL_TC", real_.path().c_str(), 1);
}

TcStandIn::~TcStandIn() { unsetenv("TALUVEX_REAL_TC"); }

// Appends, so rules add up over several calls. The temporary stream is closed at the end of the
// statement, which puts the rule on disk before the next tc runs.
void TcStandIn::fail(const std::string& words, const std::string& message) {
  std::ofstream(fake_.dir() / "tc.fail", std::ios::app) << words << '\t' << message << '\n';
}

std::vector<std::vector<std::string>> TcStandIn::commands() const {
  std::vector<std::vector<std::string>> out;
  for (const auto& call : fake_.calls()) {
    // A batch run appears as the tc process itself and as tc-batch entries for its commands. The
    // process entry is left out here, so a batch of three gives three commands, while processes()
    // counts it as one.
    const bool batch_run = call == std::vector<std::string>{"tc", "-force", "-batch", "-"};
    if ((call[0] == "tc" && !batch_run) || call[0] == "tc-batch") {
      out.emplace_back(call.begin() + 1, call.end());
    }
  }
  return out;
}

std::size_t TcStandIn::processes() const { return fake_.calls("tc").size(); }

std::string TcStandIn::real(const std::vector<std::string>& args) {
  const char* kept = std::getenv("TALUVEX_REAL_TC");
  if (!kept) throw std::runtime_error("no TcStandIn keeps the real tc");
  std::vector<std::string> argv{kept};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_or_throw(argv);
}

// Read word by word: a regular expression over the thousand lines of a big tree costs seconds
// under the sanitizers.
std::vector<std::string> TcStandIn::classes(const std::string& iface) {
  std::vector<std::string> out;
  for (const std::string& l : text::split(real({"class", "show", "dev", iface}), '\n')) {
    const std::vector<std::string> w = text::split_space(l);
    if (w.size() < 4 || w[0] != "class" || w[1] != "htb") continue;
    const bool root = w[3] == "root";
    if (!root && (w[3] != "parent" || w.size() < 5)) continue;
    // Other words may stand between the parent and the rate, so the pair is searched for. "class
    // htb 1:10 parent 1:1 prio 0 rate 5Mbit ceil 10Mbit" becomes "1:10 parent 1:1 rate 5Mbit ceil
    // 10Mbit". The bound keeps w[i + 3] inside the line.
    for (std::size_t i = root ? 4 : 5; i + 3 < w.size(); ++i) {
      if (w[i] == "rate" && w[i + 2] == "ceil") {
        out.push_back(w[2] + (root ? " root" : " parent " + w[4]) + " rate " + w[i + 1] +
                      " ceil " + w[i + 3]);
        break;
      }
    }
  }
  // Sorted so that a comparison does not depend on the order in which tc lists the classes.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> TcStandIn::u32_filters(const std::string& iface) {
  std::vector<std::string> out;
  const auto doc =
      nlohmann::json::parse(real({"-j", "filter", "show", "dev", iface, "parent", "1:"}));
  for (const auto& f : doc) {
    const auto options = f.find("options");
    // Not the hash tables, nor the filter that links a tree's packets to its table.
    if (options == f.end() || !options->contains("match") || !options->contains("flowid")) {
      continue;
    }
    // The match value is hexadecimal without leading zeros: "a000a32" is 0x0a000a32, the address
    // 10.0.10.50.
    const auto dst = std::stoul((*options)["match"]["value"].get<std::string>(), nullptr, 16);
    out.push_back(ipv4::format(static_cast<std::uint32_t>(dst)) + " " +
                  (*options)["flowid"].get<std::string>());
  }
  std::sort(out.begin(), out.end());
  return out;
}
std::map<std::string, std::string> config_rows() {
  SQLite::Database conn = db::open_db(true);
  return db::get_config(conn);
}

std::int64_t count_rows(const std::string& table) {
  SQLite::Database conn = db::open_db(true);
  // A table name cannot be bound as a parameter, so it goes into the SQL as it stands and must be
  // a plain name.
  return conn.execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
}

void put_reservation_row(const std::string& mac, const std::string& ip, const std::string& label) {
  SQLite::Database conn = db::open_db(false);
  db::statement(conn,
                "INSERT INTO address_reservations(mac, ip, label, created_at, updated_at) "
                "VALUES (?, ?, ?, 1, 1)",
                mac, ip, label)
      .exec();
}

namespace {

// This thread's kept read connection would stop the change of journal mode.
SQLite::Database sole_connection() {
  db::close_shared_read();
  return db::open_db(false);
}

}  // namespace

// In WAL mode other connections could still read during an exclusive transaction; with a rollback
// journal they can neither read nor write. The mode is changed first because SQLite does not leave
// WAL inside a transaction.
DatabaseLock::DatabaseLock() : conn_(sole_connection()) {
  conn_.exec("PRAGMA journal_mode=DELETE");
  txn_.emplace(conn_, SQLite::TransactionBehavior::EXCLUSIVE);
}

// Ending the transaction without a commit rolls it back and frees the database. The connection
// stays open and the journal mode stays DELETE; a second call does nothing.
void DatabaseLock::release() { txn_.reset(); }

}  // namespace taluvex::testing
