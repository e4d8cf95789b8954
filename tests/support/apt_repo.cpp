#include "apt_repo.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/base/command.hpp"
#include "common/base/text.hpp"
#include "unit_stop.hpp"

namespace taluvex::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string support_dir() {
  const char* dir = std::getenv("TALUVEX_SUPPORT_DIR");
  if (!dir) throw std::runtime_error("the update tests run only inside the sandbox");
  return dir;
}

// Returns the command's standard output; a failure or a time-out becomes an exception naming the
// command, so set-up code needs no checks of its own.
std::string must_run(const std::vector<std::string>& argv,
                     std::chrono::seconds timeout = std::chrono::seconds(60)) {
  const command::Result r = command::run(argv, {.timeout = timeout, .input = {}});
  if (!r.ok()) throw std::runtime_error(command::describe(argv) + ": " + r.message());
  return r.out;
}

// A missing file counts as no lines, which is the normal state after forget(). Blank lines are
// dropped because callers read line[0] without a size check.
std::vector<std::vector<std::string>> tab_lines(const fs::path& p) {
  std::vector<std::vector<std::string>> out;
  if (!fs::exists(p)) return out;
  for (const std::string& line : text::split(read_file(p), '\n')) {
    if (!line.empty()) out.push_back(text::split(line, '\t'));
  }
  return out;
}

// Running, and not a zombie nobody reaped yet.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the one to count from. In "42 (gpg-agent) S 1" it is at index 13 and the state letter at 15.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Made once per test program, then copied into each repository that needs them: a signing
// key and a built package take processes (gpg and its agent, dpkg-deb and tar) that a busy
// machine makes slow, and no case depends on its repository's key or files being new.
const fs::path& made_once() {
  static const TempDir dir;
  return dir.path();
}

std::string package_file_name(const std::string& version) {
  std::string name = version;
  // Version "1:2.0" gives "taluvex_1%3a2.0_all.deb". The replacement holds no colon, so each pass
  // removes one and the loop ends.
  for (std::size_t at = name.find(':'); at != std::string::npos; at = name.find(':')) {
    name.replace(at, 1, "%3a");
  }
  return "taluvex_" + name + "_all.deb";
}

// A copy of a key's home: its directories and files, not the sockets of an agent.
void copy_home(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::permissions(to, fs::perms::owner_all, fs::perm_options::replace);
  // The iterator names a directory before its contents, so a file's target folder exists by the
  // time the file is copied.
  for (const auto& item : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(item.path(), from);
    if (item.is_directory()) {
      fs::create_directories(target);
      fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace);
    } else if (item.is_regular_file()) {
      fs::copy_file(item.path(), target, fs::copy_options::overwrite_existing);
    }
  }
}

}  // namespace

std::vector<pid_t> gpg_agents() {
  std::vector<pid_t> out;
  for (const auto& item : fs::directory_iterator("/proc")) {
    const auto pid = text::parse_int(item.path().filename().string());
    if (!pid) continue;
    std::ifstream cmdline(item.path() / "cmdline");
    std::string first;
    // Arguments in cmdline are separated by NUL, so this reads just the program's own name. A
    // process that ended meanwhile leaves it empty and fails the comparison below.
    std::getline(cmdline, first, '\0');
    if (fs::path(first).filename() == "gpg-agent" && alive(static_cast<pid_t>(*pid))) {
      out.push_back(static_cast<pid_t>(*pid));
    }
  }
  return out;
}

// ---- DpkgStandIn ----

DpkgStandIn::DpkgStandIn() {
  if (!in_sandbox()) throw std::runtime_error("the dpkg stand-in exists only inside the sandbox");
  const std::string stand_in = support_dir() + "/dpkg-stand-in";
  fs::create_directories(DIR);
  forget();
  // The real dpkg is bound to a second place before its own path is covered, so that it can still
  // be reached. Binding a file needs an existing file as the target, hence the empty one written
  // first.
  const fs::path real = fs::path(DIR) / "real";
  write_file(real, "");
  mounts_.push_back(std::make_unique<ScopedMount>("/usr/bin/dpkg", real, nullptr, MS_BIND));
  // /usr read-only: should anything still reach a real installer, it cannot write.
  mounts_.push_back(std::make_unique<ScopedMount>("/usr", "/usr", nullptr, MS_BIND));
  // The kernel ignores a read-only flag on a first bind, so it takes this remount. Binding /usr
  // onto itself beforehand makes it a mount of its own, and the flag then applies to that mount
  // alone.
  if (mount(nullptr, "/usr", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "remount /usr read-only");
  }
  mounts_.push_back(std::make_unique<ScopedMount>(stand_in, "/usr/bin/dpkg", nullptr, MS_BIND));

  if (must_run({"/usr/bin/dpkg", "--taluvex-stand-in"}) != "taluvex dpkg stand-in\n") {
    throw std::runtime_error("/usr/bin/dpkg is not the stand-in");
  }
  // The probe names dpkg without its path, unlike the check above. Exactly one recorded call is
  // expected, so the identity check must not be recorded.
  must_run({"dpkg", "--status-fd", "3", "--unpack", "/nonexistent/probe.deb"});
  if (calls().size() != 1 || calls()[0].back() != "/nonexistent/probe.deb") {
    throw std::runtime_error("an unpack was not answered by the stand-in");
  }
  // Only EROFS proves the read-only mount; a refusal for another reason, such as permissions,
  // counts as a failure too.
  const int fd = ::open("/usr/.taluvex-write-probe", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 || errno != EROFS) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("/usr is writable");
  }
  // Drops the probe's record, so a test's first calls() starts from nothing.
  forget();
}

DpkgStandIn::~DpkgStandIn() {
  while (!mounts_.empty()) mounts_.pop_back();
}

// A record line "dpkg", "--unpack", "a.deb" becomes {"--unpack", "a.deb"}: the leading tag is cut
// off. Lines with the tag "deb" share the file and are left to debs().
std::vector<std::vector<std::string>> DpkgStandIn::calls() const {
  std::vector<std::vector<std::string>> out;
  for (auto& line : tab_lines(fs::path(DIR) / "calls")) {
    if (line[0] == "dpkg") out.emplace_back(line.begin() + 1, line.end());
  }
  return out;
}

std::vector<DpkgStandIn::Deb> DpkgStandIn::debs() const {
  std::vector<Deb> out;
  for (const auto& line : tab_lines(fs::path(DIR) / "calls")) {
    // The four fields after the tag are taken in the order of Deb's members; a line of another
    // length is skipped.
    if (line[0] == "deb" && line.size() == 5) out.push_back({line[1], line[2], line[3], line[4]});
  }
  return out;
}

// Appends, so several versions can be marked, and marks last until forget(). The temporary stream
// closes at the end of the statement, so the line is on disk before the test starts a command.
void DpkgStandIn::fail(const std::string& version) const {
  std::ofstream(fs::path(DIR) / "fail", std::ios::app) << version << '\n';
}

void DpkgStandIn::fail_configure(const std::string& version) const {
  std::ofstream(fs::path(DIR) / "fail-configure", std::ios::app) << version << '\n';
}

void DpkgStandIn::hang(const std::string& version) const {
  std::ofstream(fs::path(DIR) / "hang", std::ios::app) << version << '\n';
}

// Empty while no process has reported itself, and also while the file holds no number, so a test
// can poll it.
std::optional<pid_t> DpkgStandIn::hanging_pid() const {
  const fs::path p = fs::path(DIR) / "hanging";
  if (!fs::exists(p)) return std::nullopt;
  const auto pid = text::parse_int(read_file(p));
  if (!pid) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

void DpkgStandIn::hold(const std::string& version) const {
  std::ofstream(fs::path(DIR) / "hold", std::ios::app) << version << '\n';
}

bool DpkgStandIn::holding() const { return fs::exists(fs::path(DIR) / "holding"); }

void DpkgStandIn::release() const { write_file(fs::path(DIR) / "release", ""); }

// The file "real" in the same folder is not listed, since the real dpkg is mounted on it. Names
// that do not exist are passed over without an error.
void DpkgStandIn::forget() const {
  for (const char* name :
       {"calls", "fail", "fail-configure", "hang", "hanging", "hold", "holding", "release"}) {
    fs::remove(fs::path(DIR) / name);
  }
}

// ---- AptRepo ----

AptRepo::AptRepo(const DpkgStandIn& /*dpkg*/, const std::vector<std::string>& versions)
    : root_(work_.path() / "repo") {
  // This sandbox as an apt host of its own.
  mounts_.push_back(std::make_unique<ScopedMount>("tmpfs", "/var/cache", "tmpfs", 0, "mode=0755"));
  mounts_.push_back(std::make_unique<ScopedMount>("tmpfs", "/var/log", "tmpfs", 0, "mode=0755"));
  // These folders must be made after the tmpfs mounts, which hide whatever was below them.
  fs::create_directories("/var/cache/apt/archives/partial");
  fs::create_directories("/var/log/apt");
  for (const char* dir : {"/var/lib/apt", "/var/lib/dpkg"}) fs::remove_all(dir);
  fs::create_directories("/var/lib/apt/lists/partial");
  for (const char* dir : {"/var/lib/dpkg/updates", "/var/lib/dpkg/info", "/var/lib/dpkg/triggers"}) {
    fs::create_directories(dir);
  }
  // An empty status file means to apt that no package is installed.
  write_file("/var/lib/dpkg/status", "");
  write_file("/var/lib/dpkg/available", "");
  fs::remove("/etc/apt/sources.list");
  std::error_code ec;
  // With the error code given, a missing folder yields an empty loop instead of an exception.
  for (const auto& item : fs::directory_iterator("/etc/apt/sources.list.d", ec)) {
    fs::remove(item.path());
  }
  fs::create_directories("/etc/apt/keyrings");

  // The order matters: the index is made from the packages in the pool and signed with the key's
  // home, so both have to exist first.
  key("gnupg", "key.gpg");
  for (const std::string& v : versions) add_package(root_, v, v);
  script({"index", root_.string(), (work_.path() / "gnupg").string()});
  fs::copy_file(work_.path() / "key.gpg", KEYRING, fs::copy_options::overwrite_existing);

  server_ = std::make_unique<httplib::Server>();
  server_->set_mount_point("/", root_.string());
  // Runs on the server's threads. A request is counted before it waits, so a test can see that a
  // held request has arrived. Silence is tested first and ends only with the destructor, whatever
  // release() does. Unhandled then lets httplib serve the file from the mount point.
  server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    std::unique_lock lock(mutex_);
    ++requests_;
    if (request.path.ends_with("/InRelease")) ++index_requests_;
    if (silent_) {
      wake_.wait(lock, [this] { return stopping_; });
    } else if (held_) {
      wake_.wait(lock, [this] { return stopping_ || !held_; });
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Binding is separate from listening so that the port is known before write_source() puts it
  // into the URI.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the repository server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  write_source();
}

// Waiting handlers must be woken through stopping_ before the join, or the server thread would
// never finish. The thread also uses this object's members, so it has to end before they are
// destroyed.
AptRepo::~AptRepo() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  server_->stop();
  thread_.join();
  while (!mounts_.empty()) mounts_.pop_back();
}

// For "gnupg" and "key.gpg", the key is made under made_once()/gnupg and copied to gnupg and
// key.gpg in the work folder. The final rename marks it complete: if the script throws, "keyring"
// is absent and the next call makes the key again.
void AptRepo::key(const std::string& home, const std::string& keyring) const {
  const fs::path made = made_once() / home;
  if (!fs::exists(made / "keyring")) {
    script({"key", (made / "home").string(), (made / "keyring.new").string()});
    fs::rename(made / "keyring.new", made / "keyring");
  }
  if (!fs::exists(work_.path() / home)) copy_home(made / "home", work_.path() / home);
  fs::copy_file(made / "keyring", work_.path() / keyring, fs::copy_options::overwrite_existing);
}

// Built packages are kept by version and mark together, so the same version with another mark is a
// separate build. The entry is added only once the script has succeeded. Overwriting the pool's
// copy is what alter() relies on.
void AptRepo::add_package(const fs::path& repo, const std::string& version,
                          const std::string& mark) const {
  static std::map<std::pair<std::string, std::string>, fs::path> built;
  auto at = built.find({version, mark});
  if (at == built.end()) {
    const fs::path dir = made_once() / ("package-" + std::to_string(built.size()));
    script({"package", dir.string(), version, mark});
    at = built.emplace(std::pair{version, mark}, dir / "pool" / package_file_name(version)).first;
  }
  fs::create_directories(repo / "pool");
  fs::copy_file(at->second, repo / "pool" / package_file_name(version),
                fs::copy_options::overwrite_existing);
}

void AptRepo::script(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{support_dir() + "/apt-repo"};
  argv.insert(argv.end(), args.begin(), args.end());
  must_run(argv);
}

fs::path AptRepo::work_dir() const { return work_.path(); }

std::string AptRepo::uri() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

// The extra lines follow Signed-By without a blank line between, so they belong to the same deb822
// stanza.
void AptRepo::write_source(const std::string& extra_lines) const {
  write_file("/etc/apt/sources.list.d/taluvex.sources",
             "Types: deb\nURIs: " + uri() +
                 "\nSuites: stable\nComponents: main\nSigned-By: " + KEYRING + "\n" +
                 extra_lines);
}

// The folder lies below root_, so the running server offers it without further set-up. Name
// "other" with version "2.0" gives the mark "other 2.0", so its contents differ from the main
// repository's 2.0. The "-" takes the place of a key's home.
std::string AptRepo::serve_unsigned(const std::string& name,
                                    const std::vector<std::string>& versions) const {
  const fs::path repo = root_ / name;
  for (const std::string& v : versions) add_package(repo, v, name + " " + v);
  script({"index", repo.string(), "-"});
  return uri() + name + "/";
}

// Only the installed keyring changes; the served index keeps its first signature, so the two no
// longer match. resign_with_other_key() makes the opposite change.
void AptRepo::install_other_key() const {
  key("gnupg-other", "other.gpg");
  fs::copy_file(work_.path() / "other.gpg", KEYRING, fs::copy_options::overwrite_existing);
}

void AptRepo::resign_with_other_key() {
  key("gnupg-other", "other.gpg");
  script({"index", root_.string(), (work_.path() / "gnupg-other").string()});
}

// The index is left as it was, so it still lists the checksum of the earlier file.
void AptRepo::alter(const std::string& version) const {
  add_package(root_, version, "altered after indexing");
}

fs::path AptRepo::package(const std::string& version) const {
  return root_ / "pool" / package_file_name(version);
}

// Hashes the file as it is in the pool now, so after alter() the result is that of the altered
// package.
std::string AptRepo::sha256(const std::string& version) const {
  return text::split_space(must_run({"sha256sum", package(version).string()})).front();
}

void AptRepo::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

// Frees the requests waiting in the handler as well as later ones, except those that arrived after
// silence().
void AptRepo::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  wake_.notify_all();
}

void AptRepo::silence() {
  std::lock_guard lock(mutex_);
  silent_ = true;
}

std::size_t AptRepo::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t AptRepo::index_requests() const {
  std::lock_guard lock(mutex_);
  return index_requests_;
}

// ---- systemd-run ----

void systemd_run_stand_in(FakeCommands& fake) {
  // Each unit's pid is kept in a file of the fake's folder, and a name is refused while that
  // process exists and is no zombie. The sed strips everything up to the last ") " to reach the
  // state letter. The shell starts setsid in the background, where it leads no process group and
  // so need not fork: the recorded pid is the command's own and also its session's leader, as
  // kill_session() needs.
  fake.script("systemd-run", R"(unit=run
block=1
oneshot=0
while [ $# -gt 0 ]; do
  case "$1" in
    --unit=*) unit=${1#--unit=} ;;
    --no-block) block=0 ;;
    --property=Type=oneshot) oneshot=1 ;;
    -*) ;;
    *) break ;;
  esac
  shift
done
pidfile=$TALUVEX_FAKE_DIR/unit-$unit.pid
if [ -f "$pidfile" ]; then
  state=$(sed 's/.*) //' "/proc/$(cat "$pidfile")/stat" 2>/dev/null | cut -d' ' -f1)
  if [ -n "$state" ] && [ "$state" != Z ]; then
    echo "Failed to start transient service unit: Unit $unit.service already exists." >&2
    exit 1
  fi
fi
setsid "$@" </dev/null >/dev/null 2>&1 &
pid=$!
echo "$pid" > "$pidfile"
echo "Running as unit: $unit.service"
# A one-shot unit is started once its command has ended: that is what systemd-run waits for.
if [ "$block" = 1 ] && [ "$oneshot" = 1 ]; then
  if ! wait "$pid"; then
    echo "Job for $unit.service failed because the control process exited with error code." >&2
    exit 1
  fi
fi
)");
}

std::optional<pid_t> unit_running(const FakeCommands& fake, const std::string& unit) {
  const fs::path pidfile = fake.dir() / ("unit-" + unit + ".pid");
  if (!fs::exists(pidfile)) return std::nullopt;
  const auto pid = text::parse_int(read_file(pidfile));
  if (!pid || !alive(static_cast<pid_t>(*pid))) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// Looks every 50 ms and checks the unit before the clock, so even a limit of zero reports a unit
// that has already ended as gone.
bool wait_unit_gone(const FakeCommands& fake, const std::string& unit,
                    std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (unit_running(fake, unit)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void kill_session(pid_t leader) {
  // The result of kill is ignored, since a process may end between the listing and the signal.
  for (const pid_t pid : session_processes(leader)) kill(pid, SIGKILL);
}

}  // namespace taluvex::testing
