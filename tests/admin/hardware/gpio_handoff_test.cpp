// The GPIO tools' hand-off with a real coin daemon (its test build, run as the unit by the
// systemctl stand-in) on the scripted chip that both processes share: who holds which line
// when, a paying customer's slot left alone, the coins of a stop all stored, the marker of a
// hand-off, a probe that misses the running daemon and one that never answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "admin/frame/audit.hpp"
#include "admin/hardware/gpio_finder.hpp"
#include "admin/hardware/gpio_handoff_seams.hpp"
#include "admin/hardware/gpio_looper.hpp"
#include "admin/hardware/gpio_pins.hpp"
#include "admin/hardware/gpio_state.hpp"
#include "admin/hardware/gpio_tools.hpp"
#include "coin/daemon_process.hpp"
#include "coin/fake_gpio.hpp"
#include "command_limits.hpp"
#include "common/access/coin_link.hpp"
#include "common/base/clock.hpp"
#include "common/config/settings_store.hpp"
#include "common/web/response.hpp"
#include "gpio_support.hpp"
#include "support.hpp"

namespace {

namespace clock = taluvex::clock;
namespace coin_link = taluvex::coin_link;
namespace fake_gpio = taluvex::coin::fake_gpio;
using namespace taluvex::admin::gpio_tools;
using taluvex::admin::testing::CoinUnit;
using taluvex::admin::testing::find_op;
using taluvex::coin::testing::coin_rows;
using taluvex::coin::testing::eventually;
using taluvex::coin::testing::every;
using taluvex::testing::FakeCommands;
using taluvex::testing::LogCapture;
using taluvex::testing::UnhurriedCommands;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::int64_t MS = 1'000'000;
const std::string TOOLS = "/system/gpio-tools?";

std::vector<std::string> verbs(const FakeCommands& fake) {
  std::vector<std::string> out;
  for (const auto& call : fake.calls("systemctl")) out.push_back(call.at(1));
  return out;
}

class GpioHandOff : public taluvex::testing::StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    taluvex::admin::audit::init_audit_log();
    fake_gpio::reset();
    use_backend(taluvex::gpio::make_gpio_backend);
    reset();
    unhurried_.emplace();
    unit_.emplace(fake_);
    CoinUnit::start();
  }

  void TearDown() override {
    stop_all();
    reset();
    clock::on_pinned_sleep({});
    unit_.reset();
    unhurried_.reset();
    StateDbTest::TearDown();
  }

  FakeCommands fake_;
  // No systemctl call is cut at its limit by a busy machine: a stop lasts until the daemon
  // has exited, however long that takes. A time-out is the test's to make.
  std::optional<UnhurriedCommands> unhurried_;
  std::optional<CoinUnit> unit_;
};

TEST_F(GpioHandOff, PinTestTakesTheDaemonsLinesAndGivesThemBack) {
  bool marker_during = false;
  clock::on_pinned_sleep([&](double) { marker_during = std::filesystem::exists(HANDOFF_MARKER); });
  const std::size_t calls_before = verbs(fake_).size();
  EXPECT_EQ(system_gpio_test("7", "1", "3", "10.0.10.5"),
            TOOLS + "flash=gpio_test_done&line=7&value=1");
  EXPECT_TRUE(marker_during);
  EXPECT_FALSE(std::filesystem::exists(HANDOFF_MARKER));
  const std::vector<std::string> calls = verbs(fake_);
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(calls_before), calls.end()),
            (std::vector<std::string>{"is-active", "stop", "start"}));
  ASSERT_TRUE(CoinUnit::serving()) << CoinUnit::output();

  const auto log = fake_gpio::log_entries();
  const int pulse_released = find_op(log, "release", "taluvex-coin-pulse");
  const int slot_released = find_op(log, "release", "taluvex-coin-slot");
  const int requested = find_op(log, "request", "taluvex-admin-gpio-test");
  const int released = find_op(log, "release", "taluvex-admin-gpio-test");
  ASSERT_GE(requested, 0);
  EXPECT_EQ(log[static_cast<std::size_t>(requested)].offset, 7u);
  EXPECT_EQ(log[static_cast<std::size_t>(requested)].level, 1);
  EXPECT_LT(pulse_released, requested);
  EXPECT_LT(slot_released, requested);
  const int daemon_again = find_op(log, "request", "taluvex-coin-slot", requested);
  ASSERT_GE(daemon_again, 0) << "the daemon took its lines again";
  EXPECT_LT(released, daemon_again);
  EXPECT_NE(log[static_cast<std::size_t>(daemon_again)].pid, log[0].pid) << "a new daemon";

  // With the daemon stopped there is nothing to stop or start.
  CoinUnit::systemctl("stop");
  const std::size_t stopped_at = verbs(fake_).size();
  EXPECT_EQ(system_gpio_test("7", "0", "1", std::nullopt),
            TOOLS + "flash=gpio_test_done&line=7&value=0");
  EXPECT_EQ(verbs(fake_).size(), stopped_at + 1) << "is-active alone";
  EXPECT_FALSE(CoinUnit::running());
}

// A board at boot or under a coin flood answers the probe late: with the limit it ships
// with, the tool still waits for the answer and hands the daemon's lines over and back.
TEST_F(GpioHandOff, ALateProbeWithTheShippedLimitStillHandsTheLinesOver) {
  // is-active answers once the test lets it, by when the clock has moved on 4 s.
  const std::filesystem::path answer = fake_.dir() / "answer";
  fake_.script("systemctl",
               "if [ \"$1\" = is-active ]; then\n"
               "  while [ ! -e \"$TALUVEX_FAKE_DIR/answer\" ]; do sleep 0.01; done\n"
               "fi\n"
               "exec " +
                   taluvex::testing::in_source("tests/support/coin-systemctl").string() +
                   " \"$@\"\n");
  const std::size_t calls_before = verbs(fake_).size();
  std::jthread answer_late([&] {
    eventually([&] { return verbs(fake_).size() > calls_before; });
    clock::advance_monotonic(std::chrono::nanoseconds(4s).count());
    taluvex::testing::write_file(answer, "");
  });
  EXPECT_EQ(system_gpio_test("7", "1", "1", std::nullopt),
            TOOLS + "flash=gpio_test_done&line=7&value=1");
  answer_late.join();
  const std::vector<std::string> calls = verbs(fake_);
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(calls_before), calls.end()),
            (std::vector<std::string>{"is-active", "stop", "start"}));
  unit_->hand_calls_to_stand_in();
  EXPECT_TRUE(CoinUnit::serving()) << CoinUnit::output();
}

TEST_F(GpioHandOff, NoToolStartsWhileACustomerHasTheSlotOn) {
  coin_link::slot_on();
  const std::size_t calls = verbs(fake_).size();
  EXPECT_EQ(system_gpio_test("7", "1", "3", std::nullopt), TOOLS + "error=gpio_slot_in_use");
  EXPECT_EQ(system_gpio_looper_start(std::nullopt), TOOLS + "error=gpio_slot_in_use");
  EXPECT_EQ(system_pulse_finder_start(std::nullopt), TOOLS + "error=gpio_slot_in_use");
  EXPECT_EQ(system_gpio_pin_map("7", "8", std::nullopt), "/system?error=gpio_slot_in_use");
  EXPECT_EQ(verbs(fake_).size(), calls) << "the daemon was not touched";
  EXPECT_TRUE(coin_link::status().slot_on);
  EXPECT_FALSE(gpio_tool_busy());
  EXPECT_EQ(taluvex::settings_store::integer("pulse_line"), 12) << "the pin map saved nothing";
  coin_link::slot_off();
  EXPECT_EQ(system_gpio_test("7", "1", "1", std::nullopt),
            TOOLS + "flash=gpio_test_done&line=7&value=1");
}

TEST_F(GpioHandOff, CoinsArrivingAsTheDaemonStopsAreStoredByTheTimeTheToolEnds) {
  // Each round: a coin while the daemon serves, then two more that reach the acceptor just as
  // its stop switches the slot off; the tool's hand-off must lose none of them.
  constexpr int ROUNDS = 50;
  std::int64_t next = 10'000'000 * MS;
  std::size_t dropped = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    fake_gpio::inject(every(next, 1100 * MS, 1));
    ++dropped;
    ASSERT_TRUE(eventually([&] { return coin_rows().size() == dropped; })) << CoinUnit::output();
    fake_gpio::inject_at_next_set(every(next + 1100 * MS, 1100 * MS, 2));
    dropped += 2;
    next += 3 * (1100 * MS);
    ASSERT_EQ(system_gpio_test("7", "1", "1", std::nullopt),
              TOOLS + "flash=gpio_test_done&line=7&value=1");
    ASSERT_EQ(coin_rows().size(), dropped) << CoinUnit::output();
    ASSERT_TRUE(CoinUnit::serving()) << CoinUnit::output();
  }
  EXPECT_EQ(fake_gpio::state().count("edges_dropped"), 0u);
}

// A probe that never answers is no answer: each tool refuses to drive anything and says why,
// and the daemon keeps serving on its own lines, neither stopped nor started.
TEST_F(GpioHandOff, AProbeThatNeverAnswersKeepsEveryToolOffTheLines) {
  // Nothing ever writes to the pipe: is-active waits until its time-out kills it, which runs
  // out only once the call has started, however slow the machine. The looper's and the finder's
  // probes run on their own threads, which see the clock moved on at their next look: the short
  // limit is how soon that comes.
  taluvex::testing::run_ok({"mkfifo", (fake_.dir() / "hold").string()});
  const std::string stand_in = taluvex::testing::in_source("tests/support/coin-systemctl");
  fake_.script("systemctl", "[ \"$1\" = is-active ] && exec cat \"$TALUVEX_FAKE_DIR/hold\"\nexec " +
                                stand_in + " \"$@\"\n");
  const ScopedSeams short_probe({300ms});
  const auto probe_runs_out = [&](const std::function<void()>& call) {
    UnhurriedCommands::past_limit_of_hanging(fake_, "systemctl", std::chrono::hours(1), call);
  };
  const std::string why =
      "could not tell whether the coin daemon runs (systemctl is-active: timed out after 300 ms)";
  const std::size_t chip_ops = fake_gpio::log_entries().size();
  const std::size_t unit_lines = CoinUnit::unit_log().size();
  const std::size_t calls = verbs(fake_).size();

  probe_runs_out([&] {
    EXPECT_EQ(system_gpio_test("7", "1", "1", std::nullopt),
              TOOLS + "error=gpio_test_failed&detail=" + taluvex::web::form_encode(why));
  });
  // The answer of a tool's start, and whether it ended after.
  const auto run_tool = [&](std::string (*start)(const ClientIp&)) {
    std::pair<std::string, bool> out;
    probe_runs_out([&] {
      out.first = start(std::nullopt);
      out.second = eventually([] { return !gpio_tool_busy(); });
    });
    return out;
  };
  ASSERT_EQ(run_tool(system_gpio_looper_start),
            std::make_pair(TOOLS + "flash=looper_started", true));
  EXPECT_EQ(system_gpio_looper_state()["error"], why);
  EXPECT_FALSE(system_gpio_looper_state()["completed"]);
  ASSERT_EQ(run_tool(system_pulse_finder_start),
            std::make_pair(TOOLS + "flash=pulse_finder_started", true));
  EXPECT_EQ(system_pulse_finder_state()["error"], why);

  EXPECT_EQ(fake_gpio::log_entries().size(), chip_ops) << "no line requested by any tool";
  const std::vector<std::string> all = verbs(fake_);
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(calls), all.end()),
            (std::vector<std::string>{"is-active", "is-active", "is-active"}));
  EXPECT_EQ(CoinUnit::unit_log().size(), unit_lines) << "neither stopped nor started";
  EXPECT_FALSE(std::filesystem::exists(HANDOFF_MARKER));
  unit_->hand_calls_to_stand_in();
  EXPECT_TRUE(CoinUnit::running());
  EXPECT_TRUE(CoinUnit::serving());
}

// Every tool asked while the pin map's save restarts the coin daemon (the save held just
// before its restart) is refused, and the restarted daemon gets its lines.
TEST_F(GpioHandOff, NoToolStartsWhileTheSaveRestartsTheDaemon) {
  const std::size_t unit_lines = CoinUnit::unit_log().size();
  std::vector<std::string> asked;
  std::string second_save;
  const auto held_before_restart = [&](const std::function<void()>& restart) {
    asked.push_back(system_gpio_test("3", "1", "1", std::nullopt));
    asked.push_back(system_gpio_looper_start(std::nullopt));
    asked.push_back(system_pulse_finder_start(std::nullopt));
    second_save = system_gpio_pin_map("9", "10", std::nullopt);
    restart();
  };
  EXPECT_EQ(system_gpio_pin_map("7", "8", std::nullopt, held_before_restart),
            "/system?flash=gpio_saved");
  EXPECT_EQ(asked, std::vector<std::string>(3, TOOLS + "error=gpio_coin_restarting"));
  EXPECT_EQ(second_save, "/system?error=gpio_coin_restarting");
  EXPECT_FALSE(gpio_tool_busy());
  const std::vector<std::string> unit = CoinUnit::unit_log();
  ASSERT_EQ(unit.size(), unit_lines + 2) << "the save's stop and start alone";
  EXPECT_TRUE(unit.back().starts_with("started "));
  EXPECT_TRUE(CoinUnit::serving()) << CoinUnit::output();
  EXPECT_EQ(find_op(fake_gpio::log_entries(), "request", "taluvex-admin-gpio-test"), -1);

  // Once it is done the tools start again.
  EXPECT_EQ(system_gpio_test("3", "1", "1", std::nullopt),
            TOOLS + "flash=gpio_test_done&line=3&value=1");
}

// A start that fails keeps the marker, so the admin's next start starts the daemon.
TEST_F(GpioHandOff, AStartThatFailsKeepsTheMarker) {
  const std::string stand_in = taluvex::testing::in_source("tests/support/coin-systemctl");
  fake_.script("systemctl", "[ \"$1\" = start ] && { echo 'Job failed.' >&2; exit 1; }\nexec " +
                                stand_in + " \"$@\"\n");
  EXPECT_EQ(system_gpio_test("7", "1", "1", std::nullopt),
            TOOLS + "flash=gpio_test_done&line=7&value=1");
  EXPECT_FALSE(CoinUnit::running());
  EXPECT_TRUE(std::filesystem::exists(HANDOFF_MARKER));
  recover();
  EXPECT_TRUE(std::filesystem::exists(HANDOFF_MARKER)) << "the admin's start failed it too";
  unit_->hand_calls_to_stand_in();
  recover();
  EXPECT_TRUE(CoinUnit::serving());
  EXPECT_FALSE(std::filesystem::exists(HANDOFF_MARKER));
}

TEST_F(GpioHandOff, AMarkerLeftBehindStartsTheDaemon) {
  CoinUnit::systemctl("stop");
  LogCapture log;
  recover();
  EXPECT_FALSE(CoinUnit::running()) << "no marker, nothing to do";
  taluvex::testing::write_file(HANDOFF_MARKER, "tool=looper\n");
  recover();
  EXPECT_TRUE(log.contains("gpio: taluvex-coin was left stopped by a GPIO tool; starting it"));
  EXPECT_TRUE(CoinUnit::serving());
  EXPECT_FALSE(std::filesystem::exists(HANDOFF_MARKER));
}

TEST_F(GpioHandOff, FinderWhoseProbeMissesTheDaemonWatchesTheOtherLines) {
  unit_->probe_answers_inactive();
  LogCapture log;
  ASSERT_EQ(system_pulse_finder_start(std::nullopt), TOOLS + "flash=pulse_finder_started");
  ASSERT_TRUE(eventually([] { return !system_pulse_finder_state()["watched"].empty(); }));
  const json s = system_pulse_finder_state();
  std::vector<unsigned> watched;
  for (const auto& w : s["watched"]) watched.push_back(w["line"]);
  EXPECT_EQ(watched, (std::vector<unsigned>{0, 1, 2, 3, 6, 7, 8, 9, 10, 18, 19, 20, 21}));
  ASSERT_EQ(s["skipped"].size(), 2u);
  EXPECT_EQ(
      s["skipped"][0],
      json({{"line", 11},
            {"label", "PA11 (header pin 5,  I2C0_SCL)"},
            {"error", "powers the coin slot: left unrequested"}}));
  EXPECT_EQ(s["skipped"][1]["line"], 12);
  EXPECT_EQ(s["skipped"][1]["error"],
            "cannot request falling edges on GPIO line 12: Device or resource busy");
  const auto chip_log = fake_gpio::log_entries();
  EXPECT_GE(find_op(chip_log, "watch", "taluvex-pulse-finder-0"), 0);
  EXPECT_GE(find_op(chip_log, "watch", "taluvex-pulse-finder-21"), 0);
  EXPECT_TRUE(log.contains("falling back to per-line"));
  // The finder says so once its lines are in its state, which the wait above saw.
  EXPECT_TRUE(eventually(
      [&] { return log.contains("pulse finder: listening on 13 line(s) (2 skipped)"); }));
  ASSERT_EQ(system_pulse_finder_stop(std::nullopt), TOOLS + "flash=pulse_finder_stopping");
  ASSERT_TRUE(eventually([] { return !gpio_tool_busy(); }));
  EXPECT_EQ(verbs(fake_).back(), "is-active") << "neither stopped nor started";
  EXPECT_TRUE(coin_link::status().accepted >= 0) << "the daemon served all along";
}

TEST_F(GpioHandOff, AdminStopGivesTheDaemonBackBeforeItReturns) {
  ASSERT_EQ(system_pulse_finder_start(std::nullopt), TOOLS + "flash=pulse_finder_started");
  ASSERT_TRUE(eventually([] { return !system_pulse_finder_state()["watched"].empty(); }));
  EXPECT_FALSE(CoinUnit::running());
  EXPECT_TRUE(std::filesystem::exists(HANDOFF_MARKER));
  stop_all();
  EXPECT_TRUE(CoinUnit::running());
  EXPECT_TRUE(CoinUnit::unit_log().back().starts_with("started "));
  EXPECT_FALSE(std::filesystem::exists(HANDOFF_MARKER));
  EXPECT_TRUE(CoinUnit::serving());
}

}  // namespace
