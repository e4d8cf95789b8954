// The installer as a program, with real apt against a signed repository served in the
// sandbox and dpkg stood in for: what reaches dpkg is the verified download of the box's own
// source only, a failed install puts the running version back, and --recover undoes only a
// cut-off install.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apt_repo.hpp"
#include "built.hpp"
#include "common/base/command.hpp"
#include "common/base/file_lock.hpp"
#include "common/base/package_update.hpp"
#include "common/base/text.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
namespace pkg = taluvex::package_update;
namespace cmd = taluvex::command;
using namespace std::chrono_literals;
using taluvex::testing::AptRepo;
using taluvex::testing::DpkgStandIn;
using taluvex::testing::read_file;
using taluvex::testing::write_file;

namespace {

const std::vector<std::string> SERVED = {"1.6.16", "99.0.0", "99.1.0"};

class OtaInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taluvex::testing::in_sandbox());
    fs::remove_all(pkg::STATE_DIR);
    fs::remove(pkg::LOCK_PATH);
    dpkg_.emplace();
    repo_.emplace(*dpkg_, SERVED);
  }
  void TearDown() override {
    repo_.reset();
    dpkg_.reset();
  }

  static cmd::Result installer(const std::vector<std::string>& args) {
    std::vector<std::string> argv{taluvex::testing::built("taluvex-ota-install")};
    argv.insert(argv.end(), args.begin(), args.end());
    return cmd::run(argv, {.timeout = 180s, .input = {}});
  }

  static std::vector<std::string> transcript() {
    if (!fs::exists(pkg::OTA_LOG_PATH)) return {};
    return taluvex::text::split(read_file(pkg::OTA_LOG_PATH), '\n');
  }
  // Our own lines only, without apt's.
  static std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const std::string& line : transcript()) {
      if (line.starts_with("--- ota")) out.push_back(line);
    }
    return out;
  }
  static bool has_step(const std::string& line) {
    const auto s = steps();
    return std::find(s.begin(), s.end(), line) != s.end();
  }
  // The versions of the package files dpkg was handed, in order.
  std::vector<std::string> handed_versions() const {
    std::vector<std::string> out;
    for (const auto& deb : dpkg_->debs()) out.push_back(deb.version);
    return out;
  }
  static std::vector<std::string> kept() {
    std::vector<std::string> out;
    if (!fs::exists(pkg::STATE_DIR)) return out;
    for (const auto& item : fs::directory_iterator(pkg::STATE_DIR)) {
      out.push_back(item.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::optional<DpkgStandIn> dpkg_;
  std::optional<AptRepo> repo_;
};

// The lists the installer reads, as the admin's check leaves them.
bool apt_get_update() {
  std::string error;
  return pkg::prepare_apt_state(error) &&
         cmd::run(pkg::apt_command("apt-get", {"update"}), {.timeout = 60s, .input = {}},
                  {{"LC_ALL", "C"}})
             .ok();
}

// What dpkg's status says of the package: its version and abbreviated state ("ii", "iU"...).
std::string dpkg_shows() {
  const cmd::Result r = cmd::run(
      {"dpkg-query", "--show", "--showformat=${Version} ${db:Status-Abbrev}", "taluvex"},
      {.timeout = 30s, .input = {}});
  return std::string(taluvex::text::strip(r.out));
}

}  // namespace

TEST_F(OtaInstall, InstallsTheVerifiedDownloadAndKeepsItAsTheNextWayBack) {
  ASSERT_TRUE(apt_get_update());
  const cmd::Result r = installer({"1.6.16", "99.0.0"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

  // dpkg saw the served file of 99.0.0, byte for byte, and configured it; nothing else.
  const auto debs = dpkg_->debs();
  ASSERT_EQ(debs.size(), 1u);
  EXPECT_EQ(debs[0].version, "99.0.0");
  EXPECT_EQ(debs[0].sha256, repo_->sha256("99.0.0"));
  const auto calls = dpkg_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(std::find(calls[0].begin(), calls[0].end(), "--unpack"), calls[0].end());
  EXPECT_NE(std::find(calls[1].begin(), calls[1].end(), "--configure"), calls[1].end());

  const auto s = steps();
  ASSERT_EQ(s.size(), 2u) << read_file(pkg::OTA_LOG_PATH);
  EXPECT_TRUE(s[0].starts_with("--- ota install started ")) << s[0];
  EXPECT_EQ(s[0].size(), std::string("--- ota install started 2026-01-02T03:04:05Z").size());
  EXPECT_EQ(s[1], "--- ota install finished rc=0");
  EXPECT_GT(transcript().size(), 4u);  // apt's own lines between them
  EXPECT_FALSE(fs::exists(pkg::RECORD_PATH));
  EXPECT_EQ(kept(), std::vector<std::string>{"taluvex_99.0.0_all.deb"});
}

TEST_F(OtaInstall, APackageAlteredAfterIndexingNeverReachesDpkg) {
  ASSERT_TRUE(apt_get_update());
  repo_->alter("99.0.0");
  const cmd::Result r = installer({"1.6.16", "99.0.0"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(dpkg_->calls().empty());
  const auto s = steps();
  ASSERT_FALSE(s.empty());
  EXPECT_TRUE(has_step("--- ota download of taluvex 99.0.0 failed; nothing installed"));
  EXPECT_TRUE(s.back().starts_with("--- ota install finished rc=")) << s.back();
  EXPECT_NE(s.back(), "--- ota install finished rc=0");
  EXPECT_FALSE(fs::exists(pkg::RECORD_PATH));
  EXPECT_TRUE(kept().empty());
}

TEST_F(OtaInstall, AFailedInstallPutsBackThePackageTheLastInstallKept) {
  ASSERT_TRUE(apt_get_update());
  ASSERT_EQ(installer({"1.6.16", "99.0.0"}).exit_code, 0);
  dpkg_->forget();
  // The running 99.0.0 is no longer offered: only the kept package can take the box back.
  const std::string sha_running = repo_->sha256("99.0.0");
  fs::remove(repo_->package("99.0.0"));
  dpkg_->fail("99.1.0");

  const cmd::Result r = installer({"99.0.0", "99.1.0"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(handed_versions(), (std::vector<std::string>{"99.1.0", "99.0.0"}));
  const auto debs = dpkg_->debs();
  ASSERT_EQ(debs.size(), 2u);
  EXPECT_EQ(debs[1].sha256, sha_running);
  EXPECT_EQ(debs[1].path, fs::path(pkg::STATE_DIR) / "taluvex_99.0.0_all.deb");
  bool configured_all = false;
  for (const auto& call : dpkg_->calls()) {
    configured_all |= call == std::vector<std::string>{"--configure", "-a"};
  }
  EXPECT_TRUE(configured_all);
  EXPECT_TRUE(has_step("--- ota rollback to 99.0.0 finished rc=0"));
  EXPECT_TRUE(steps().back().starts_with("--- ota install finished rc="));
  EXPECT_NE(steps().back(), "--- ota install finished rc=0");
  EXPECT_FALSE(fs::exists(pkg::RECORD_PATH));
  EXPECT_EQ(kept(), std::vector<std::string>{"taluvex_99.0.0_all.deb"});
}

TEST_F(OtaInstall, NothingIsInstalledWithoutAWayBackOrASignedSource) {
  ASSERT_TRUE(apt_get_update());
  // The running version is neither kept, cached nor offered.
  cmd::Result r = installer({"1.5.0", "99.0.0"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(has_step(
      "--- ota no package of the running taluvex 1.5.0 to go back to; nothing installed"));
  EXPECT_TRUE(dpkg_->calls().empty());
  EXPECT_FALSE(fs::exists(pkg::RECORD_PATH));
  EXPECT_TRUE(kept().empty());

  repo_->write_source("Trusted: yes\n");
  r = installer({"1.6.16", "99.0.0"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has_step("--- ota update source is not signed: " + std::string(pkg::SOURCES_PATH)));
  EXPECT_EQ(steps().back(), "--- ota install finished rc=1");
  EXPECT_TRUE(dpkg_->calls().empty());
  EXPECT_FALSE(fs::exists(pkg::RECORD_PATH));
}

TEST_F(OtaInstall, RefusesWordsThatAreNotVersions) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {},
           {"1.6.16"},
           {"1.6.16", "99.0.0;reboot"},
           {"--recover", "1.6.16"},
           {"1.6.16", "99.0.0", "extra"}}) {
    EXPECT_EQ(installer(args).exit_code, 2) << taluvex::text::join(args, " ");
  }
  EXPECT_FALSE(fs::exists(pkg::OTA_LOG_PATH));
  EXPECT_TRUE(dpkg_->calls().empty());
}

TEST_F(OtaInstall, RecoverUndoesOnlyACutOffInstall) {
  // No record: nothing to do, nothing said.
  EXPECT_EQ(installer({"--recover"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(pkg::OTA_LOG_PATH));

  // A record, but an installer holds the lock: it is at work, not cut off.
  fs::create_directories(pkg::STATE_DIR);
  write_file(pkg::RECORD_PATH, R"({"from": "1.6.16", "to": "99.0.0"})");
  {
    const taluvex::file_lock::Exclusive held(pkg::LOCK_PATH);
    EXPECT_EQ(installer({"--recover"}).exit_code, 0);
    EXPECT_TRUE(fs::exists(pkg::RECORD_PATH));
    EXPECT_TRUE(dpkg_->calls().empty());
  }

  // A record nobody works on: FROM is fetched through apt and put back.
  ASSERT_TRUE(apt_get_update());
  EXPECT_EQ(installer({"--recover"}).exit_code, 0);
  EXPECT_EQ(handed_versions(), std::vector<std::string>{"1.6.16"});
  EXPECT_EQ(dpkg_->debs().at(0).sha256, repo_->sha256("1.6.16"));
  EXPECT_TRUE(has_step("--- ota rollback to 1.6.16 finished rc=0"));
  EXPECT_FALSE(fs::exists(pkg::RECORD_PATH));

  // A record that names no versions is kept and said to be unusable.
  write_file(pkg::RECORD_PATH, R"({"from": "1.6.16; reboot", "to": "99.0.0"})");
  dpkg_->forget();
  EXPECT_EQ(installer({"--recover"}).exit_code, 1);
  EXPECT_TRUE(fs::exists(pkg::RECORD_PATH));
  EXPECT_TRUE(dpkg_->calls().empty());
  EXPECT_TRUE(steps().back().starts_with("--- ota recover: the install record")) << steps().back();
}

// A version of the record that dpkg shows installed needs nothing undone; one it shows
// half-installed, unpacked or half-configured is a cut-off install: the running version goes
// back.
TEST_F(OtaInstall, RecoverTrustsOnlyAnInstalledVersionOfTheRecord) {
  ASSERT_TRUE(apt_get_update());
  const auto run_dpkg = [](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"dpkg"};
    argv.insert(argv.end(), args.begin(), args.end());
    cmd::run(argv, {.timeout = 60s, .input = {}});
  };
  const struct {
    const char* version;
    const char* state;  // what dpkg-query shows before the recovery
    bool undone;
  } cases[] = {
      {"99.0.0", "ii", false}, {"99.0.0", "iU", true}, {"99.0.0", "iF", true},
      {"1.6.16", "ii", false}, {"1.6.16", "iU", true}, {"1.6.16", "iF", true},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.version) + " " + c.state;
    write_file("/var/lib/dpkg/status", "");
    dpkg_->forget();
    fs::remove_all(pkg::STATE_DIR);
    const std::string deb = repo_->package(c.version).string();
    if (std::string(c.state) == "iU") {
      run_dpkg({"--unpack", deb});
    } else {
      if (std::string(c.state) == "iF") dpkg_->fail_configure(c.version);
      run_dpkg({"-i", deb});
    }
    ASSERT_EQ(dpkg_shows(), std::string(c.version) + " " + c.state) << what;
    dpkg_->forget();
    fs::create_directories(pkg::STATE_DIR);
    write_file(pkg::RECORD_PATH, R"({"from": "1.6.16", "to": "99.0.0"})");

    EXPECT_EQ(installer({"--recover"}).exit_code, 0) << what;
    EXPECT_FALSE(fs::exists(pkg::RECORD_PATH)) << what;
    if (c.undone) {
      EXPECT_EQ(handed_versions(), std::vector<std::string>{"1.6.16"}) << what;
      EXPECT_EQ(steps().back(), "--- ota rollback to 1.6.16 finished rc=0") << what;
      EXPECT_EQ(dpkg_shows(), "1.6.16 ii") << what;
    } else {
      EXPECT_TRUE(dpkg_->calls().empty()) << what;
      EXPECT_EQ(steps().back(),
                "--- ota recover: taluvex " + std::string(c.version) + " is installed; nothing to undo")
          << what;
    }
  }
}

// Another source offering the package, unsigned and trusted by apt's configuration: the
// installer neither installs from it nor takes its packages as the way back, not even the
// one apt's cache holds from it.
TEST_F(OtaInstall, OnlyTheOwnSourceIsFetchedAndInstalled) {
  const std::string evil = repo_->serve_unsigned("evil", {"100.0.0", "1.5.0", "1.6.16"});
  write_file("/etc/apt/sources.list.d/evil.list", "deb [trusted=yes] " + evil + " stable main\n");
  // The apt the box is configured with would take them.
  ASSERT_TRUE(cmd::run({"apt-get", "update"}, {.timeout = 60s, .input = {}}, {{"LC_ALL", "C"}}).ok());
  const cmd::Result policy =
      cmd::run({"apt-cache", "policy", "taluvex"}, {.timeout = 30s, .input = {}});
  ASSERT_NE(policy.out.find("Candidate: 100.0.0"), std::string::npos) << policy.out;
  ASSERT_TRUE(apt_get_update());

  EXPECT_NE(installer({"1.6.16", "100.0.0"}).exit_code, 0);
  EXPECT_TRUE(has_step("--- ota download of taluvex 100.0.0 failed; nothing installed"));
  EXPECT_NE(installer({"1.5.0", "99.0.0"}).exit_code, 0);
  EXPECT_TRUE(has_step(
      "--- ota no package of the running taluvex 1.5.0 to go back to; nothing installed"));
  EXPECT_TRUE(dpkg_->calls().empty());

  // The way back to 1.6.16 in apt's cache is the other source's: the own one is fetched.
  const fs::path cached = fs::path(pkg::APT_ARCHIVES) / "taluvex_1.6.16_all.deb";
  fs::copy_file(fs::path(repo_->package("1.6.16")).parent_path().parent_path() / "evil" /
                    "pool" / "taluvex_1.6.16_all.deb",
                cached, fs::copy_options::overwrite_existing);
  dpkg_->fail("99.0.0");
  EXPECT_NE(installer({"1.6.16", "99.0.0"}).exit_code, 0);
  const auto debs = dpkg_->debs();
  ASSERT_EQ(debs.size(), 2U);
  EXPECT_EQ(debs[0].sha256, repo_->sha256("99.0.0"));
  EXPECT_EQ(debs[1].version, "1.6.16");
  EXPECT_EQ(debs[1].sha256, repo_->sha256("1.6.16"));
  EXPECT_TRUE(has_step("--- ota rollback to 1.6.16 finished rc=0"));
}

// The repository's signing keys leave no gpg-agent running once they signed: none outlives
// the test, even one killed before its fixture is torn down.
TEST_F(OtaInstall, TheRepositoryKeepsNoGpgAgentRunning) {
  repo_->resign_with_other_key();
  const auto agents_of_repo = [&] {
    std::vector<std::string> out;
    for (const pid_t pid : taluvex::testing::gpg_agents()) {
      const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
      if (cmdline.find(repo_->work_dir().string()) != std::string::npos) out.push_back(cmdline);
    }
    return out;
  };
  // An agent told to end may take a moment to go.
  for (int i = 0; i < 100 && !agents_of_repo().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(agents_of_repo(), std::vector<std::string>{});
}

namespace {

// A dpkg run of the test's own, started and not waited for; killed and reaped at the end
// of its scope should it still run.
class Started {
 public:
  explicit Started(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Started() {
    if (pid_ <= 0 || ended(0ms)) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  // Whether it ended within the limit (reaped then).
  bool ended(std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited <= limit; waited += 50ms) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace

// An unpack the stand-in was told to hang, or to hold until released, ends with the test that
// asked for it, passed or failed: once the test's stand-in is gone, the dpkg run ends too and
// no process of the test is left behind.
TEST(DpkgStandInModes, AHangOrAHoldEndsWithItsTest) {
  ASSERT_TRUE(taluvex::testing::in_sandbox());
  const taluvex::testing::TempDir dir;
  const fs::path root = dir.path() / "probe";
  fs::create_directories(root / "DEBIAN");
  write_file(root / "DEBIAN" / "control",
             "Package: taluvex-probe\nVersion: 7.0\nArchitecture: all\nMaintainer: t <t@t>\n"
             "Description: probe\n");
  const std::string deb = (dir.path() / "probe.deb").string();
  taluvex::testing::run_ok({"dpkg-deb", "--build", root.string(), deb});
  for (const std::string mode : {"hang", "hold"}) {
    SCOPED_TRACE(mode);
    std::optional<DpkgStandIn> dpkg(std::in_place);
    if (mode == "hang") dpkg->hang("7.0");
    if (mode == "hold") dpkg->hold("7.0");
    Started unpack({"/usr/bin/dpkg", "--unpack", deb});
    bool waiting = false;
    for (int i = 0; i < 600 && !waiting; ++i) {
      waiting = mode == "hang" ? dpkg->hanging_pid().has_value() : dpkg->holding();
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(unpack.ended(200ms));
    dpkg.reset();  // the test's end
    EXPECT_TRUE(unpack.ended(10s));
  }
}
