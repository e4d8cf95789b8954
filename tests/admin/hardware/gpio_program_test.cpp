// The GPIO tools against the admin's test build over HTTP, with a real coin daemon (its test
// build, run as the unit by the systemctl stand-in) on the scripted chip both share: the pin
// test's hand-off and its audit row, the pin map's restart, the looper and the finder through
// their state routes, and the hand-back when the admin is stopped or killed.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "admin/frame/password.hpp"
#include "admin/hardware/gpio_handoff.hpp"
#include "built.hpp"
#include "coin/fake_gpio.hpp"
#include "common/config/hardware.hpp"
#include "gpio_support.hpp"
#include "program.hpp"
#include "unit_stop.hpp"

namespace taluvex::admin::testing {
namespace {

namespace fake_gpio = taluvex::coin::fake_gpio;
using gpio_tools::HANDOFF_MARKER;
using taluvex::coin::testing::coin_rows;
using taluvex::coin::testing::every;

using taluvex::testing::in_source;
using taluvex::testing::kill_mode;
using taluvex::testing::UnitStop;

const std::string ADMIN_FAKE_BIN = taluvex::testing::built("taluvex_admin_fake");

// Two real processes stand behind each test. The coin daemon is started first, so that it holds
// its lines before the admin exists; the admin comes up only once the box has a password to sign
// in with. The tests read both through what they leave behind: the chip's log, the unit's log and
// the marker file.
class GpioProgram : public AdminProgram {
 protected:
  void SetUp() override {
    AdminProgram::SetUp();
    fake_gpio::reset();
    // A marker left by an earlier test would have the admin start the coin daemon as it comes up,
    // which would add lines to the unit's log that no test asked for.
    std::filesystem::remove(HANDOFF_MARKER);
    // The space in the password is deliberate work for the form: sign_in below sends it encoded,
    // as "owner+pass".
    set_up_box(password::hash_password("owner pass"));
    unit_.emplace(fake_);
    CoinUnit::start();
    start_fake();
    cookie_ = sign_in("password=owner+pass");
  }
  void TearDown() override {
    if (admin_) {
      admin_->signal(SIGTERM);
      admin_->wait_exit();
    }
    unit_.reset();
  }

  // Also used to bring the admin back after it was killed, when the assignment replaces the ended
  // process. The style sheet is asked for without a cookie, so it answers before anyone has signed
  // in. A failed ASSERT returns from this function alone and not from its caller.
  void start_fake() {
    admin_ = std::make_unique<DaemonProcess>(ADMIN_FAKE_BIN);
    ASSERT_TRUE(eventually([] { return ask(get("/static/admin.css")).status == 200; }))
        << admin_->output();
  }

  Answer send(const std::string& path, const std::string& form = "") {
    return ask(post(path, form, with_cookie(cookie_)));
  }
  // Each call is a request of its own, so two calls can see two moments of a run. Where several
  // fields must belong together, keep one answer and read them from it.
  nlohmann::json state(const std::string& tool) {
    return ask(get("/api/system/" + tool + "-state", with_cookie(cookie_))).json();
  }

  std::optional<CoinUnit> unit_;
  std::string cookie_;
};

TEST_F(GpioProgram, PinTestTakesTheDaemonsLinesDrivesAndGivesThemBack) {
  const Answer answer = send("/system/gpio-test", "line=7&value=1&duration_secs=3");
  EXPECT_EQ(answer.status, 303);
  EXPECT_EQ(answer.location(), "/system/gpio-tools?flash=gpio_test_done&line=7&value=1");
  ASSERT_TRUE(CoinUnit::serving()) << CoinUnit::output();
  EXPECT_FALSE(std::filesystem::exists(HANDOFF_MARKER));

  const auto log = fake_gpio::log_entries();
  const int requested = find_op(log, "request", "taluvex-admin-gpio-test");
  ASSERT_GE(requested, 0);
  EXPECT_EQ(log[static_cast<std::size_t>(requested)].offset, 7u);
  EXPECT_EQ(log[static_cast<std::size_t>(requested)].level, 1);
  EXPECT_LT(find_op(log, "release", "taluvex-coin-pulse"), requested);
  EXPECT_LT(find_op(log, "release", "taluvex-coin-slot"), requested);
  const int released = find_op(log, "release", "taluvex-admin-gpio-test", requested);
  // The search starts at the pin test's own request. The daemon asked for the slot line once
  // before, when it first started, and a search from the top of the log would find that entry
  // instead.
  const int again = find_op(log, "request", "taluvex-coin-slot", requested);
  ASSERT_GE(again, 0);
  EXPECT_LT(released, again);

  const std::vector<std::string> rows = audit_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1],
            "system.gpio-test|{\"line\": 7, \"value\": 1, \"duration_secs\": 3, \"ok\": 1, "
            "\"error\": \"\"}|10.0.10.50");

  const Answer page = ask(get(answer.location(), with_cookie(cookie_)));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("GPIO pulse complete."), std::string::npos);
  EXPECT_NE(page.body.find("(line 7, value 1)"), std::string::npos);
  // The pin test's lines named as the System page names them on this computer: by header pin
  // only on a board that has the header.
  const bool pin_header = hardware::supports_vendo();
  // The test asks its own process what kind of computer this is, and the admin runs on the same
  // one, so both take the same branch. Each label looked for is paired with the other's absence,
  // so a page that shows both fails.
  EXPECT_NE(page.body.find(pin_header ? "PA3  (header pin 15, UART2_CTS)" : ">line 3<"),
            std::string::npos);
  EXPECT_EQ(page.body.find(pin_header ? ">line 3<" : "(header pin 15"), std::string::npos);
  // The looper and the finder cards say which lines they take on this computer.
  const std::string own_lines = "each line of the pin test";
  EXPECT_NE(page.body.find(pin_header ? "every header line" : own_lines), std::string::npos);
  EXPECT_EQ(page.body.find(pin_header ? own_lines : "header line"), std::string::npos);

  // With the daemon stopped the test neither stops nor starts it.
  CoinUnit::systemctl("stop");
  // Counted after the stop, so the stop's own line is already in the number and any further line
  // would come from the pin test.
  const std::size_t lines = CoinUnit::unit_log().size();
  EXPECT_EQ(send("/system/gpio-test", "line=7&value=0&duration_secs=1").location(),
            "/system/gpio-tools?flash=gpio_test_done&line=7&value=0");
  EXPECT_EQ(CoinUnit::unit_log().size(), lines);
  EXPECT_FALSE(CoinUnit::running());
}

// A coin dropped while a pin test asks for the slot line's on level: either the acceptor was
// never powered by the test, or the coin is counted. Dropped once the test drives the line or
// has answered, whichever comes first.
TEST_F(GpioProgram, APinTestNeverPowersTheSlotWhileNobodyCountsItsCoins) {
  const std::size_t unit_lines = CoinUnit::unit_log().size();
  // The post is answered only when the pin test is over, so it waits on a thread of its own while
  // this one watches the chip and drops the coin in between.
  std::future<Answer> test = std::async(std::launch::async, [&] {
    return send("/system/gpio-test", "line=11&value=1&duration_secs=3");
  });
  const auto driving = [] {
    return find_op(fake_gpio::log_entries(), "request", "taluvex-admin-gpio-test") >= 0;
  };
  ASSERT_TRUE(eventually(
      [&] { return test.wait_for(std::chrono::seconds(0)) == std::future_status::ready || driving(); }));
  // Read before the coin is dropped, so it tells whether the slot was driven at that moment and
  // not at some later one.
  const bool driven = driving();
  fake_gpio::inject(every(std::int64_t{10'000'000'000'000}, 1'100'000'000, 1));
  const Answer answer = test.get();
  EXPECT_FALSE(driven) << "the slot line was driven to its on level";
  EXPECT_EQ(answer.location(), "/system/gpio-tools?error=gpio_test_slot_on");
  EXPECT_TRUE(eventually([] { return coin_rows().size() == 1; })) << CoinUnit::output();
  EXPECT_EQ(CoinUnit::unit_log().size(), unit_lines) << "the daemon was never stopped";
  const Answer page = ask(get(answer.location(), with_cookie(cookie_)));
  EXPECT_NE(page.body.find("That line powers the coin slot."), std::string::npos);
}

TEST_F(GpioProgram, PinMapRestartsTheDaemonOnlyWhenALineChanged) {
  const std::size_t lines = CoinUnit::unit_log().size();
  // The plus signs decode to spaces, so the field arrives as " 7 " and has to be stored as "7".
  // Posting the plain 7 further down then counts as no change.
  EXPECT_EQ(send("/system/gpio-pin-map", "pulse_line=+7+&slot_power_line=8").location(),
            "/system?flash=gpio_saved");
  const std::vector<std::string> after = CoinUnit::unit_log();
  ASSERT_EQ(after.size(), lines + 2) << "a stop and a start";
  EXPECT_TRUE(after[lines].starts_with("stopped "));
  EXPECT_TRUE(after[lines + 1].starts_with("started "));
  EXPECT_EQ(taluvex::testing::config_rows().at("pulse_line"), "7");
  EXPECT_EQ(taluvex::testing::config_rows().at("slot_power_line"), "8");
  EXPECT_EQ(send("/system/gpio-pin-map", "pulse_line=7&slot_power_line=8").location(),
            "/system?flash=gpio_saved_no_change");
  EXPECT_EQ(CoinUnit::unit_log().size(), lines + 2);
}

TEST_F(GpioProgram, LooperShowsItsPhasesAndStopsOnRequest) {
  EXPECT_EQ(send("/system/gpio-looper/start").location(),
            "/system/gpio-tools?flash=looper_started");
  ASSERT_TRUE(
      eventually([&] { return state("gpio-looper").value("current_phase", "") == "HIGH"; }));
  // One answer kept, so that line, label and duration are those of the same phase.
  const nlohmann::json high = state("gpio-looper");
  EXPECT_EQ(high["current_line"], 0);
  EXPECT_EQ(high["current_label"], "PA0  (header pin 13, UART2_TX)");
  EXPECT_EQ(high["phase_secs"], 3);
  EXPECT_FALSE(CoinUnit::running());
  ASSERT_TRUE(
      eventually([&] { return state("gpio-looper").value("current_phase", "") == "rest"; }));
  EXPECT_EQ(state("gpio-looper")["phase_secs"], 0) << "half a second, rounded to even";

  EXPECT_EQ(send("/system/gpio-looper/stop").location(),
            "/system/gpio-tools?flash=looper_stopping");
  // The stop is only a request and is answered while the looper may still be in a phase, so the
  // end of the run has to be waited for. A run cut short is not "completed".
  ASSERT_TRUE(eventually([&] { return !state("gpio-looper")["active"].get<bool>(); }));
  EXPECT_FALSE(state("gpio-looper")["completed"].get<bool>());
  EXPECT_TRUE(CoinUnit::serving()) << CoinUnit::output();
  EXPECT_EQ(send("/system/gpio-looper/stop").location(),
            "/system/gpio-tools?flash=looper_not_running");
}

TEST_F(GpioProgram, FinderLabelsEdgesAndTheAdminsStopGivesTheDaemonBack) {
  EXPECT_EQ(send("/system/pulse-finder/start").location(),
            "/system/gpio-tools?flash=pulse_finder_started");
  ASSERT_TRUE(eventually([&] { return state("pulse-finder")["watched"].size() == 14; }));
  std::vector<unsigned> watched;
  const nlohmann::json listening = state("pulse-finder");
  for (const auto& w : listening["watched"]) watched.push_back(w["line"]);
  EXPECT_EQ(watched, (std::vector<unsigned>{0, 1, 2, 3, 6, 7, 8, 9, 10, 12, 18, 19, 20, 21}))
      << "all but the slot line";
  // Two edges 50 ms apart on one line are two events: the finder does not merge them as bounces of
  // one pulse.
  fake_gpio::inject(fake_gpio::edges_file(3), {1'000'000'000, 1'050'000'000});
  ASSERT_TRUE(eventually([&] { return state("pulse-finder")["events"].size() == 2; }));
  EXPECT_EQ(state("pulse-finder")["events"][0]["label"], "PA3  (header pin 15, UART2_CTS)");
  EXPECT_TRUE(std::filesystem::exists(HANDOFF_MARKER));

  // Stopped as systemd stops the unit, the start of the coin daemon that the stop runs held
  // until systemd has signalled every process of the unit it reaches.
  fake_.hold("systemctl");
  {
    // The kill mode is read from the service file that is deployed, so a change there changes
    // which processes this stop signals.
    UnitStop stop(admin_->pid(), kill_mode(in_source("deploy/taluvex-admin.service")));
    ASSERT_TRUE(eventually([&] { return fake_.held_call_runs("systemctl"); }))
        << admin_->output();
    stop.next_round();
    fake_.release("systemctl");
    EXPECT_EQ(admin_->wait_exit(), 0) << admin_->output();
  }
  // The process has already exited and been waited for. With admin_ empty, TearDown does not
  // signal it a second time.
  admin_.reset();
  EXPECT_TRUE(CoinUnit::unit_log().back().starts_with("started ")) << CoinUnit::output();
  EXPECT_TRUE(CoinUnit::serving()) << CoinUnit::output();
  EXPECT_FALSE(std::filesystem::exists(HANDOFF_MARKER));
}

TEST_F(GpioProgram, AnAdminKilledInMidSweepStartsTheDaemonWhenItComesBack) {
  EXPECT_EQ(send("/system/gpio-looper/start").location(),
            "/system/gpio-tools?flash=looper_started");
  ASSERT_TRUE(
      eventually([&] { return state("gpio-looper").value("current_phase", "") == "HIGH"; }));
  // SIGKILL leaves the admin no chance to hand the lines back. The daemon stays stopped, and the
  // marker file is what tells the next admin to start it.
  admin_->signal(SIGKILL);
  admin_->wait_exit();
  EXPECT_FALSE(CoinUnit::running());
  EXPECT_TRUE(std::filesystem::exists(HANDOFF_MARKER));

  start_fake();
  // start_fake made a new process object, so the words waited for come from the new admin's
  // output.
  EXPECT_TRUE(admin_->wait_for("gpio: taluvex-coin was left stopped by a GPIO tool; starting it"));
  EXPECT_TRUE(CoinUnit::serving()) << CoinUnit::output();
  EXPECT_FALSE(std::filesystem::exists(HANDOFF_MARKER));
}

}  // namespace
}  // namespace taluvex::admin::testing
