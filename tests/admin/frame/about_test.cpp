// The About page's data and the values every page gets: the installed tree's commit from a
// real git repository on a tmpfs over /opt, the identifier file, the uptimes on a pinned wall
// clock, and the WAN-admin state asked of NetworkManager only when the gate may open.
#include "admin/frame/about.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "admin/frame/page_globals.hpp"
#include "common/base/clock.hpp"
#include "common/config/settings_store.hpp"
#include "common/records/tlx_id.hpp"
#include "support.hpp"

namespace about = taluvex::admin::about;
namespace fs = std::filesystem;
using nlohmann::json;
using taluvex::testing::FakeCommands;
using taluvex::testing::LogCapture;
using taluvex::testing::put_config;
using taluvex::testing::run_ok;
using taluvex::testing::ScopedMount;
using taluvex::testing::write_file;

namespace {

class About : public taluvex::testing::StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // A tmpfs over /opt, and the installed tree in it committed with git.
  void install_tree(const std::string& subject) {
    opt_.emplace("tmpfs", "/opt", "tmpfs", 0, "size=4m");
    fs::create_directories(about::INSTALL_ROOT);
    write_file(fs::path(about::INSTALL_ROOT) / "VERSION", "1.6.16\n");
    const std::string root = about::INSTALL_ROOT;
    run_ok({"git", "-C", root, "init", "-q"});
    run_ok({"git", "-C", root, "add", "VERSION"});
    run_ok({"git", "-C", root, "-c", "user.name=Taluvex", "-c", "user.email=build@taluvex.test",
            "commit", "-q", "-m", subject});
  }

  std::optional<ScopedMount> opt_;
};

}  // namespace

TEST_F(About, ReadsTheCommitOfTheInstalledTree) {
  install_tree("Release 1.6.16");
  LogCapture logs;
  const std::optional<about::GitInfo> git = about::read_git_info();
  ASSERT_TRUE(git);
  EXPECT_TRUE(std::regex_match(git->hash, std::regex("[0-9a-f]{10,}"))) << git->hash;
  EXPECT_TRUE(std::regex_match(git->date, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4})")))
      << git->date;
  EXPECT_EQ(git->subject, "Release 1.6.16");
  EXPECT_EQ(about::git_hash_short(git), git->hash.substr(0, 7));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(About, ATreeWithoutGitDataHasNoCommitAndNoWarning) {
  opt_.emplace("tmpfs", "/opt", "tmpfs", 0, "size=1m");
  fs::create_directories(about::INSTALL_ROOT);
  LogCapture logs;
  EXPECT_EQ(about::read_git_info(), std::nullopt);
  EXPECT_EQ(about::git_hash_short(std::nullopt), "");
  EXPECT_EQ(about::git_json(std::nullopt), json::object());
  EXPECT_TRUE(logs.lines().empty());
}

// As on a box installed from the package: no tree and no git, and dpkg has the package. A
// tree run from its build (dpkg without it, or no dpkg) names no package.
TEST_F(About, APackagedBoxSaysSoAndRunsNoGit) {
  opt_.emplace("tmpfs", "/opt", "tmpfs", 0, "size=1m");
  const std::string path = std::getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  LogCapture logs;
  const std::optional<about::GitInfo> git = about::read_git_info();
  const std::optional<std::string> no_dpkg = about::installed_package_version();
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(git, std::nullopt);
  EXPECT_EQ(no_dpkg, std::nullopt);
  EXPECT_TRUE(logs.lines().empty());

  // dpkg's answers, from a stand-in first on PATH.
  const taluvex::testing::TempDir temp;
  const fs::path bin = temp.path() / "bin";
  fs::create_directories(bin);
  setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  for (const auto& [answer, version] :
       std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"installed 1.6.16", "1.6.16"}, {"config-files 1.6.15", std::nullopt}, {"", std::nullopt}}) {
    SCOPED_TRACE(answer);
    write_file(bin / "dpkg-query", "#!/bin/sh\nprintf '" + answer + "'\n");
    fs::permissions(bin / "dpkg-query", fs::perms::owner_all);
    EXPECT_EQ(about::installed_package_version(), version);
  }
  setenv("PATH", path.c_str(), 1);
  const about::LoadTime load{0, std::nullopt, "1.6.16"};
  EXPECT_EQ(about::load_about_data(load)["package_version"], "1.6.16");
}

TEST_F(About, AMissingGitIsAWarning) {
  install_tree("Release 1.6.16");
  const std::string path = std::getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  LogCapture logs;
  const std::optional<about::GitInfo> git = about::read_git_info();
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(git, std::nullopt);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"git info lookup failed: command not found: git"}));
}

TEST_F(About, ShowsWhatTheBoxRunsAndHowLongItHasBeenUp) {
  // Whatever board facts the machine has are out of sight, as on a board that gives none.
  std::list<ScopedMount> hidden;
  for (const char* dir : {"/sys/class/dmi/id", "/sys/firmware/devicetree"}) {
    if (fs::exists(dir)) hidden.emplace_back("tmpfs", dir, "tmpfs", 0, "size=64k");
  }
  put_config("device_role", "server");
  const auto now = static_cast<std::int64_t>(StateDbTest::PINNED_AT);
  const about::LoadTime load{now - 90, about::GitInfo{"0123456789", "2024-03-05 14:07:09 +0800", ""}, std::nullopt};
  const json data = about::load_about_data(load);
  EXPECT_EQ(data["sbc_version"], "1.6.16");
  EXPECT_EQ(data["git"], (json{{"hash", "0123456789"}, {"date", "2024-03-05 14:07:09 +0800"},
                              {"subject", ""}}));
  // No identifier stored yet: it is made when the page asks, and the file holds it.
  ASSERT_TRUE(data["tlx_id"].is_string()) << data.dump();
  EXPECT_TRUE(taluvex::tlx_id::is_well_formed(data["tlx_id"].get<std::string>()));
  EXPECT_EQ(taluvex::tlx_id::read(), data["tlx_id"].get<std::string>());
  EXPECT_FALSE(data["hostname"].get<std::string>().empty());
  EXPECT_EQ(data["admin_started_at_iso"], "2026-05-17 06:38:30");
  EXPECT_EQ(data["admin_uptime"], "1m");
  EXPECT_TRUE(std::regex_match(data["system_uptime"].get<std::string>(),
                               std::regex(R"(\d+m|\d+h \d+m|\d+d \d+h)")));
  EXPECT_EQ(data["device_role"], "server");
  EXPECT_EQ(data["board"], "\u2014");

  taluvex::tlx_id::write_atomic("TLX-0A1B2C-3D4E5F");
  EXPECT_EQ(about::load_about_data(load)["tlx_id"], "TLX-0A1B2C-3D4E5F");
  write_file(taluvex::tlx_id::TLX_ID_PATH, " \n");
  const json remade = about::load_about_data(load);
  EXPECT_TRUE(taluvex::tlx_id::is_well_formed(remade["tlx_id"].get<std::string>())) << remade.dump();
  // A file that cannot be read keeps what it may hold: the page says why there is none.
  fs::remove(taluvex::tlx_id::TLX_ID_PATH);
  fs::create_directory(taluvex::tlx_id::TLX_ID_PATH);
  if (taluvex::tlx_id::identity_source() == taluvex::tlx_id::SRC_RANDOM) {
    const json unreadable = about::load_about_data(load);
    EXPECT_EQ(unreadable["tlx_id"], nullptr);
    EXPECT_FALSE(unreadable["tlx_id_error"].get<std::string>().empty());
  }
  fs::remove(taluvex::tlx_id::TLX_ID_PATH);

  // A wall clock set back after the start reads as the day before.
  EXPECT_EQ(about::load_about_data({now + 5, std::nullopt, std::nullopt})["admin_uptime"], "23h 59m");
  EXPECT_EQ(about::load_about_data({now - std::int64_t{25} * 3600, std::nullopt, std::nullopt})["admin_uptime"], "1d 1h");

  const json page = about::about_context(load);
  EXPECT_EQ(page["title"], "About \u2014 Taluvex Admin");
  EXPECT_EQ(page["current_page"], "about");
  EXPECT_EQ(page["data"]["sbc_version"], "1.6.16");
}

TEST_F(About, PagesGetTheGlobalsOfTheMoment) {
  FakeCommands fake;
  put_config("lan_iface", "lo");
  put_config("device_role", "vendo");
  const about::LoadTime load{0, about::GitInfo{"0123456789", "", ""}, std::nullopt};
  json globals = taluvex::admin::page_globals(load, true);
  EXPECT_EQ(globals["sbc_version"], "1.6.16");
  EXPECT_EQ(globals["git_hash_short"], "0123456");
  EXPECT_EQ(globals["is_vendo"], true);
  EXPECT_EQ(globals["lan_state"],
            (json{{"intent", "lo"}, {"effective", "lo"}, {"degraded", false}, {"reason", ""}}));
  EXPECT_EQ(globals["emergency_wan_admin"],
            (json{{"active", false}, {"subnet", ""}, {"url", ""}, {"reason", ""}}));
  EXPECT_TRUE(fake.calls("nmcli").empty());  // an ordinary page runs no nmcli

  put_config("device_role", "server");
  put_config("wan_admin_enabled", "True");
  fake.answer("nmcli", "192.168.1.50/24\n");
  // Pages share a reading for a few seconds: none of them pass here.
  taluvex::clock::pin_monotonic(std::int64_t{1'000'000'000'000});
  const std::shared_ptr<void> unpin(nullptr, [](void*) { taluvex::clock::unpin_monotonic(); });
  // A page without a session takes no reading: before any was taken it shows the gate closed.
  EXPECT_EQ(taluvex::admin::page_globals(load, false)["emergency_wan_admin"]["active"], false);
  EXPECT_TRUE(fake.calls("nmcli").empty());
  globals = taluvex::admin::with_globals({{"title", "Dashboard"}, {"sbc_version", "mine"}}, load,
                                         true);
  EXPECT_EQ(globals["is_vendo"], false);
  EXPECT_EQ(globals["emergency_wan_admin"], (json{{"active", true},
                                                  {"subnet", "192.168.1.0/24"},
                                                  {"url", "http://192.168.1.50:8080"},
                                                  {"reason", "enabled"}}));
  EXPECT_EQ(globals["title"], "Dashboard");
  EXPECT_EQ(globals["sbc_version"], "mine");  // the page's own value wins
  const std::size_t taken = fake.calls("nmcli").size();
  EXPECT_GT(taken, 0U);
  // The reading a signed-in page took is shown to a page without a session, and to the next
  // signed-in pages of the next seconds, without another.
  EXPECT_EQ(taluvex::admin::page_globals(load, false)["emergency_wan_admin"], globals["emergency_wan_admin"]);
  EXPECT_EQ(taluvex::admin::page_globals(load, true)["emergency_wan_admin"], globals["emergency_wan_admin"]);
  EXPECT_EQ(fake.calls("nmcli").size(), taken);
  // The gate shut by the setting is shown shut at once, whatever was kept.
  put_config("wan_admin_enabled", "False");
  EXPECT_EQ(taluvex::admin::page_globals(load, false)["emergency_wan_admin"]["active"], false);
}
