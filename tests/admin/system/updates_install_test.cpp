// The update install through the admin: the installer handed to systemd only for a checked
// version and without waiting for it, what reaches dpkg, the outcome the page shows once it
// ended, and the way back after a cut-off install when the admin starts.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "updates_program.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using taluvex::admin::testing::Answer;
using taluvex::admin::testing::audit_rows;
using taluvex::admin::testing::UpdatesProgram;
using taluvex::coin::testing::eventually;
using taluvex::testing::kill_session;
using taluvex::testing::put_config;
using taluvex::testing::unit_running;
using taluvex::testing::wait_unit_gone;

namespace {

namespace pkg = taluvex::package_update;

void store_state(const std::string& result, const std::string& version) {
  put_config("ota_last_check_at", "1");
  put_config("ota_result", result);
  put_config("ota_available_version", version);
  put_config("ota_error", "");
}

TEST_F(UpdatesProgram, InstallsTheCheckedVersionOnce) {
  serve({"1.6.16", "99.0.0"});
  start_admin();
  ASSERT_EQ(check().location(), "/system?flash=ota_update_available");

  const Answer page = install();
  EXPECT_EQ(page.status, 200) << page.head;
  EXPECT_NE(page.body.find("<strong id=\"target-version\">99.0.0</strong>"), std::string::npos)
      << page.body;
  EXPECT_EQ(state("result"), "installing");
  EXPECT_EQ(state("available_version"), "99.0.0");
  EXPECT_EQ(audit_rows().back(), "system.ota.install||10.0.10.50");
  EXPECT_EQ(calls_with("systemd-run", "99.0.0"), 1U);
  EXPECT_EQ(calls_with("systemctl", "reset-failed"), 1U);
  ASSERT_TRUE(wait_unit_gone(fake_, pkg::INSTALL_UNIT, 120s));

  // dpkg was handed the served file of 99.0.0, byte for byte, and nothing else.
  const auto debs = dpkg_->debs();
  ASSERT_EQ(debs.size(), 1U);
  EXPECT_EQ(debs[0].version, "99.0.0");
  EXPECT_EQ(debs[0].sha256, repo_->sha256("99.0.0"));
  const auto s = steps();
  ASSERT_FALSE(s.empty());
  EXPECT_TRUE(s.front().starts_with("--- ota install started ")) << s.front();
  EXPECT_EQ(s.back(), "--- ota install finished rc=0");
  EXPECT_FALSE(fs::exists(pkg::RECORD_PATH));

  // The page shows what became of it, and keeps it.
  EXPECT_EQ(page_result(), "installed");
  EXPECT_EQ(state("result"), "installed");
  EXPECT_EQ(state("available_version"), "99.0.0");

  EXPECT_EQ(install().location(), "/system?error=ota_no_update");
  EXPECT_EQ(calls_with("systemd-run", "99.0.0"), 1U);
}

TEST_F(UpdatesProgram, AFailedInstallShowsItsOutcome) {
  serve({"1.6.16", "99.0.0"});
  start_admin();
  ASSERT_EQ(check().location(), "/system?flash=ota_update_available");
  dpkg_->fail("99.0.0");
  ASSERT_EQ(install().status, 200);
  ASSERT_TRUE(wait_unit_gone(fake_, pkg::INSTALL_UNIT, 120s));
  ASSERT_TRUE(steps().back().starts_with("--- ota install finished rc=")) << steps().back();

  EXPECT_EQ(page_result(), "the install failed");
  EXPECT_EQ(state("result"), "install_failed");
  EXPECT_EQ(state("available_version"), "99.0.0");
  EXPECT_EQ(state("error"), "the install of 99.0.0 failed (" +
                                steps().back().substr(std::string("--- ota install finished ").size()) +
                                "): rollback to 1.6.16 finished rc=0");
}

TEST_F(UpdatesProgram, NothingToInstallRunsNothing) {
  start_admin();
  const struct {
    const char* result;
    const char* version;
  } cases[] = {{"never", ""},         {"up_to_date", ""},     {"error", ""},
               {"installing", "99.0.0"}, {"update_available", ""}};
  const std::size_t calls_before = fake_.calls().size();
  const std::size_t audits_before = audit_rows().size();
  for (const auto& c : cases) {
    store_state(c.result, c.version);
    const Answer answer = install();
    EXPECT_EQ(answer.status, 303) << c.result;
    EXPECT_EQ(answer.location(), "/system?error=ota_no_update") << c.result;
    EXPECT_EQ(state("result"), c.result);
  }
  EXPECT_EQ(fake_.calls().size(), calls_before);
  EXPECT_EQ(audit_rows().size(), audits_before);
}

// A unit of that name that systemd will not start again is not an install under way.
TEST_F(UpdatesProgram, ARefusedStartLeavesTheUpdateAvailable) {
  start_admin();
  store_state("update_available", "99.0.0");
  fake_.answer("systemd-run", "",  1,
               "Failed to start transient service unit: Unit taluvex-ota-install.service already "
               "exists.\n");
  fs::remove(fake_.dir() / "systemd-run.sh");
  const Answer answer = install();
  EXPECT_EQ(answer.location(), "/system?error=ota_install_failed");
  EXPECT_EQ(state("result"), "update_available");
  EXPECT_EQ(state("available_version"), "99.0.0");
  EXPECT_EQ(calls_with("systemd-run", "99.0.0"), 1U);
}

// The installer killed in the middle of the unpack (a stopped unit, a power cut): the admin's
// next start puts the running version back.
TEST_F(UpdatesProgram, AnInstallCutOffIsUndoneAtTheNextStart) {
  serve({"1.6.16", "99.0.0"});
  start_admin();
  ASSERT_EQ(check().location(), "/system?flash=ota_update_available");
  dpkg_->hang("99.0.0");
  ASSERT_EQ(install().status, 200);
  ASSERT_TRUE(eventually([&] { return dpkg_->hanging_pid().has_value(); }, 120s));
  const auto installer = unit_running(fake_, pkg::INSTALL_UNIT);
  ASSERT_TRUE(installer.has_value());
  kill_session(*installer);
  ASSERT_TRUE(wait_unit_gone(fake_, pkg::INSTALL_UNIT, 10s));
  ASSERT_TRUE(fs::exists(pkg::RECORD_PATH));

  // The way back takes its time: the admin's start hands it to systemd and goes on.
  dpkg_->hold("1.6.16");
  restart_admin();
  ASSERT_TRUE(eventually([&] { return dpkg_->holding(); }, 120s));
  EXPECT_EQ(page_result(), "installing");
  dpkg_->release();
  ASSERT_TRUE(eventually([&] { return !fs::exists(pkg::RECORD_PATH); }, 120s));
  ASSERT_TRUE(wait_unit_gone(fake_, pkg::INSTALL_UNIT, 60s));
  EXPECT_EQ(admin_->output().find("ota recover not started"), std::string::npos)
      << admin_->output();
  const auto debs = dpkg_->debs();
  ASSERT_FALSE(debs.empty());
  EXPECT_EQ(debs.back().version, "1.6.16");
  EXPECT_EQ(debs.back().sha256, repo_->sha256("1.6.16"));
  EXPECT_TRUE(has_step("--- ota rollback to 1.6.16 finished rc=0"));
  EXPECT_EQ(page_result(), "the install failed");
  EXPECT_EQ(state("error"), "the install of 99.0.0 was cut off: rollback to 1.6.16 finished rc=0");
}

// The package's own postinst restarts the admin in the middle of a good install: its start
// finds the installer at work and leaves it be.
TEST_F(UpdatesProgram, ARestartDuringAGoodInstallUndoesNothing) {
  serve({"1.6.16", "99.0.0"});
  start_admin();
  ASSERT_EQ(check().location(), "/system?flash=ota_update_available");
  dpkg_->hold("99.0.0");
  ASSERT_EQ(install().status, 200);
  ASSERT_TRUE(eventually([&] { return dpkg_->holding(); }, 120s));

  restart_admin();
  EXPECT_TRUE(admin_->wait_for("ota recover not started"));
  EXPECT_TRUE(fs::exists(pkg::RECORD_PATH));
  dpkg_->release();
  ASSERT_TRUE(wait_unit_gone(fake_, pkg::INSTALL_UNIT, 120s));

  EXPECT_EQ(steps().back(), "--- ota install finished rc=0");
  for (const std::string& step : steps()) EXPECT_FALSE(step.find("rollback") != std::string::npos) << step;
  for (const auto& deb : dpkg_->debs()) EXPECT_EQ(deb.version, "99.0.0");
  EXPECT_FALSE(fs::exists(pkg::RECORD_PATH));
}

}  // namespace
