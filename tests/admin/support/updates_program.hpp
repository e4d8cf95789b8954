// The admin as a program with real apt against the signed repository the tests serve, dpkg
// stood in for, systemd-run starting the installer as systemd would, and the installer this build
// made found on the admin's PATH, as on the box.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admin/frame/password.hpp"
#include "apt_repo.hpp"
#include "built.hpp"
#include "common/base/package_update.hpp"
#include "program.hpp"

namespace taluvex::admin::testing {

namespace pkg = taluvex::package_update;
using taluvex::testing::AptRepo;
using taluvex::testing::DpkgStandIn;

inline constexpr const char* OWNER_FORM = "password=owner+pass+1";
inline constexpr const char* SAME_SITE = "Origin: http://10.0.10.1:8080\r\n";

// A check runs for as long as apt takes.
inline Answer ask_long(const std::string& request, std::chrono::seconds limit,
                       const std::string& from = CLIENT) {
  return ask(request, from, false, limit);
}

// A request answered on a thread of its own, for what the test does meanwhile.
class Pending {
 public:
  Pending(std::string request, std::chrono::seconds limit, std::string from = CLIENT)
      : thread_([this, request = std::move(request), limit, from = std::move(from)] {
          answer_ = ask_long(request, limit, from);
          done_ = true;
        }) {}
  ~Pending() {
    if (thread_.joinable()) thread_.join();
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  bool done() const { return done_; }
  const Answer& answer() {
    if (thread_.joinable()) thread_.join();
    return answer_;
  }

 private:
  Answer answer_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

class UpdatesProgram : public AdminProgram {
 protected:
  void SetUp() override {
    AdminProgram::SetUp();
    set_up_box(password::hash_password("owner pass 1"));
    std::filesystem::remove_all(pkg::STATE_DIR);
    taluvex::testing::systemd_run_stand_in(fake_);
  }
  void TearDown() override {
    admin_.reset();
    // No installer outlives the test.
    if (const auto pid = taluvex::testing::unit_running(fake_, pkg::INSTALL_UNIT)) {
      taluvex::testing::kill_session(*pid);
      taluvex::testing::wait_unit_gone(fake_, pkg::INSTALL_UNIT, std::chrono::seconds(10));
    }
    repo_.reset();
    dpkg_.reset();
  }

  // The served repository, the source file naming it, and dpkg stood in for.
  void serve(const std::vector<std::string>& versions) {
    dpkg_.emplace();
    repo_.emplace(*dpkg_, versions);
  }

  // The admin, with the directory of this build's installer first on its PATH.
  void start_admin() {
    const std::string bin_dir =
        std::filesystem::path(taluvex::testing::built("taluvex-ota-install")).parent_path();
    const char* path = std::getenv("PATH");
    start({{"PATH", bin_dir + ":" + (path ? path : "")}});
    cookie_ = sign_in(OWNER_FORM);
  }
  void restart_admin() {
    admin_.reset();
    start_admin();
  }

  std::string form_post(const std::string& target) const {
    return post(target, "", std::string(SAME_SITE) + with_cookie(cookie_));
  }
  Answer check(std::chrono::seconds limit = std::chrono::seconds(90)) {
    return ask_long(form_post("/system/check-updates"), limit);
  }
  Answer install() { return ask_long(form_post("/system/install-update"), std::chrono::seconds(30)); }

  // The update state the system page shows.
  std::string page_result() const {
    const Answer page = ask(get("/system", with_cookie(cookie_)));
    const std::string open = "<dd id=\"ota-result\">";
    const std::size_t at = page.body.find(open);
    if (at == std::string::npos) return "(not shown)";
    const std::size_t from = at + open.size();
    return page.body.substr(from, page.body.find('<', from) - from);
  }

  static std::string state(const std::string& field) {
    const auto rows = taluvex::testing::config_rows();
    const auto at = rows.find("ota_" + field);
    return at == rows.end() ? "(none)" : at->second;
  }

  // The calls of a fake command whose arguments hold the word.
  std::size_t calls_with(const std::string& name, const std::string& word) const {
    std::size_t n = 0;
    for (const auto& call : fake_.calls(name)) {
      for (const std::string& arg : call) n += arg == word ? 1 : 0;
    }
    return n;
  }

  // The installer's own transcript lines.
  static std::vector<std::string> steps() {
    std::vector<std::string> out;
    if (!std::filesystem::exists(pkg::OTA_LOG_PATH)) return out;
    for (const std::string& line : text::split(taluvex::testing::read_file(pkg::OTA_LOG_PATH), '\n')) {
      if (line.starts_with(pkg::TRANSCRIPT_MARK)) out.push_back(line);
    }
    return out;
  }
  static bool has_step(const std::string& line) {
    for (const std::string& step : steps()) {
      if (step == line) return true;
    }
    return false;
  }

  std::optional<DpkgStandIn> dpkg_;
  std::optional<AptRepo> repo_;
  std::string cookie_;
};

}  // namespace taluvex::admin::testing
