// The GPIO tools in-process, over the scripted chip and a real state database, with systemctl
// faked and the wall clock pinned, so that a sweep or a five-minute cap runs in milliseconds:
// the busy check, the validation of the posts, the pin map, the slot's off level, the looper's
// sweep and its stops, the finder's lines, events and bounds, and the admin's stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/frame/audit.hpp"
#include "admin/frame/constants.hpp"
#include "admin/hardware/gpio_finder.hpp"
#include "admin/hardware/gpio_looper.hpp"
#include "admin/hardware/gpio_pins.hpp"
#include "admin/hardware/gpio_state.hpp"
#include "admin/hardware/gpio_tools.hpp"
#include "coin/daemon_process.hpp"
#include "coin/fake_gpio.hpp"
#include "command_limits.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/config/hardware.hpp"
#include "common/config/settings_store.hpp"
#include "common/web/response.hpp"
#include "support.hpp"

namespace {

namespace clock = taluvex::clock;
namespace db = taluvex::db;
namespace fake_gpio = taluvex::coin::fake_gpio;
namespace gpio = taluvex::gpio;
namespace settings_store = taluvex::settings_store;
using namespace taluvex::admin::gpio_tools;
using taluvex::admin::GPIO_PA_HEADER_OPTIONS;
using taluvex::coin::testing::eventually;
using taluvex::testing::FakeCommands;
using taluvex::testing::LogCapture;
using taluvex::testing::put_config;
using taluvex::testing::UnhurriedCommands;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A line as the logs name it on this computer: "PA7" where the board has its pin header,
// "line 7" on a computer without one.
std::string logged(unsigned line, const char* pin) {
  return taluvex::hardware::supports_vendo() ? pin : "line " + std::to_string(line);
}

const std::string TOOLS = "/system/gpio-tools?";

// How far the clock moves on past a call that never answers: well past any limit, so that the
// limit the runner says it timed out at is the one the code gave it.
constexpr auto PAST_ANY_LIMIT = std::chrono::hours(1);

struct AuditRow {
  std::string action;
  std::string target_kind;
  std::string details;
};

// A null kind or null details reads as an empty string, the same as a stored empty one. The order
// by id lets a test index the rows in the order they were written.
std::vector<AuditRow> audit_rows() {
  SQLite::Database conn = db::open_db(true);
  SQLite::Statement q(conn,
                      "SELECT action, COALESCE(target_kind, ''), COALESCE(details_json, '') "
                      "FROM audit_log ORDER BY id");
  std::vector<AuditRow> out;
  while (q.executeStep()) {
    out.push_back(
        {q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString()});
  }
  return out;
}

// The verbs systemctl was called with, in order.
std::vector<std::string> systemctl_verbs(const FakeCommands& fake) {
  std::vector<std::string> out;
  for (const auto& call : fake.calls("systemctl")) out.push_back(call.at(1));
  return out;
}

// The verbs from the first'th call on.
std::vector<std::string> systemctl_verbs_since(const FakeCommands& fake, std::size_t first) {
  // first must not lie past the end of the list. Callers take it from the size of the list before
  // they make their own calls, so the result is what came after.
  std::vector<std::string> all = systemctl_verbs(fake);
  return {all.begin() + static_cast<long>(first), all.end()};
}

// (op, consumer, offset, level or -1) of the scripted chip's log.
std::vector<std::string> chip_ops() {
  std::vector<std::string> out;
  for (const auto& e : fake_gpio::log_entries()) {
    out.push_back(e.op + " " + e.consumer + " " + std::to_string(e.offset) +
                  (e.level ? " " + std::to_string(*e.level) : ""));
  }
  return out;
}

// The tools run inside the test process, so their busy mark, their last results, the backend, the
// clock's pins and the sleep hook are shared by the tests and have to be put back between them. By
// default is-active answers "inactive", so a tool neither stops nor starts the daemon; a test
// about the hand-off calls systemctl(true) or writes its own script.
class GpioTools : public taluvex::testing::StateDbTest {
 protected:
  // 7000 s in nanoseconds. The caps count the distance from a run's start, so the value itself
  // does not matter, only that it is fixed.
  static constexpr std::int64_t MONOTONIC_AT = 7'000'000'000'000;

  void SetUp() override {
    StateDbTest::SetUp();
    // The hard caps count on the monotonic clock: pinned, a sleep moves it with the wall clock.
    clock::pin_monotonic(MONOTONIC_AT);
    taluvex::admin::audit::init_audit_log();
    fake_gpio::reset();
    use_backend(gpio::make_gpio_backend);
    reset();
    systemctl(false);
  }

  void TearDown() override {
    // The order matters: a tool still running after a failed test is ended before its state is
    // cleared. stop_all also bars new starts, which would then answer error=server, and the reset
    // after it lifts that again for the next test.
    stop_all();
    reset();
    // The hook refers to variables of the test body, which are gone by now, so it must not outlive
    // the test.
    clock::on_pinned_sleep({});
    clock::unpin_monotonic();
    StateDbTest::TearDown();
  }

  // is-active answers "active" or "inactive"; restart exits with restart_rc; the other verbs
  // succeed.
  void systemctl(bool active, int restart_rc = 0) {
    // An inactive unit exits with 3, as the real is-active does, so the tools cannot take a
    // non-zero status for a probe that failed. Verbs without a branch, such as stop and start,
    // fall through the case and exit with 0.
    fake_.script("systemctl",
                 "case $1 in\n"
                 "  is-active) echo " +
                     std::string(active ? "active; exit 0" : "inactive; exit 3") +
                     ";;\n"
                     "  restart) exit " +
                     std::to_string(restart_rc) +
                     ";;\n"
                     "esac\n");
  }

  static void wait_idle() {
    // The 60 s are real time, an allowance for a slow machine. The run's own sleeps only move the
    // pinned clocks, so even a run to the 300 s cap ends long before. A failed ASSERT here returns
    // from this helper, and the test goes on.
    ASSERT_TRUE(eventually([] { return !gpio_tool_busy(); }, 60s)) << "the tool did not end";
  }

  FakeCommands fake_;
};

TEST_F(GpioTools, EachRunningToolRefusesEveryStartWithItsOwnKey) {
  using Start = std::string (*)();
  // The lambdas capture nothing, so each turns into a plain function pointer and the four
  // different routes fit one type. The pin map is among them although it is not a tool: it too
  // must be refused while a tool holds lines.
  const std::map<std::string, Start> starts = {
      {"pin test", [] { return system_gpio_test("7", "1", "3", std::nullopt); }},
      {"looper", [] { return system_gpio_looper_start(std::nullopt); }},
      {"finder", [] { return system_pulse_finder_start(std::nullopt); }},
      {"pin map", [] { return system_gpio_pin_map("7", "8", std::nullopt); }},
  };
  EXPECT_FALSE(gpio_tool_busy());
  for (const Tool running : {Tool::tester, Tool::looper, Tool::finder}) {
    const std::string name(tool_name(running));
    SCOPED_TRACE(name);
    // Drops the claim of the round before, without which the next claim would be refused.
    reset();
    // claim answers with the refusal, so a false result means that the tool now has the busy mark.
    // No thread is started, which lets the test pose each tool as running without driving a line.
    ASSERT_FALSE(claim(running));
    EXPECT_EQ(gpio_tool_busy(), running);
    for (const auto& [start, call] : starts) {
      SCOPED_TRACE(start);
      std::string page = start == "pin map" ? "/system?" : TOOLS;
      // For the looper the pin map's answer becomes "/system?error=gpio_busy_looper"; the other
      // three starts give the same key on the tools page.
      EXPECT_EQ(call(), page.append("error=gpio_busy_").append(name));
    }
    // Validation comes first; a stop of another tool finds it not running.
    EXPECT_EQ(system_gpio_test("7", "2", "3", std::nullopt),
              TOOLS + "error=gpio_test_invalid_value");
    EXPECT_EQ(system_gpio_pin_map("12", "12", std::nullopt), "/system?error=gpio_collision");
    if (running != Tool::looper) {
      EXPECT_EQ(system_gpio_looper_stop(std::nullopt), TOOLS + "flash=looper_not_running");
    }
    if (running != Tool::finder) {
      EXPECT_EQ(system_pulse_finder_stop(std::nullopt), TOOLS + "flash=pulse_finder_not_running");
    }
  }
  EXPECT_TRUE(fake_.calls("systemctl").empty()) << "no refused start touched the coin daemon";
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(GpioTools, StateRoutesBeforeAnyRunShowTheDefaults) {
  // Comparing the dumped text is stricter than comparing values: it also fixes the order of the
  // keys and tells 0 from 0.0. With started_at at 0 the elapsed time has to stay 0 too; counted
  // from that zero it would come out as 1779000000.
  EXPECT_EQ(system_gpio_looper_state().dump(), json({{"active", false},
                                                     {"current_line", nullptr},
                                                     {"current_label", ""},
                                                     {"current_phase", ""},
                                                     {"phase_started_at", 0},
                                                     {"phase_secs", 0},
                                                     {"started_at", 0},
                                                     {"stop_requested", false},
                                                     {"completed", false},
                                                     {"last_finished_at", 0},
                                                     {"now", 1779000000},
                                                     {"elapsed_total", 0},
                                                     {"elapsed_phase", 0},
                                                     {"phase_remaining", 0},
                                                     {"error", ""}})
                                                   .dump());
  EXPECT_EQ(system_pulse_finder_state().dump(), json({{"active", false},
                                                      {"started_at", 0},
                                                      {"stop_requested", false},
                                                      {"events", json::array()},
                                                      {"skipped", json::array()},
                                                      {"watched", json::array()},
                                                      {"last_finished_at", 0},
                                                      {"now", 1779000000},
                                                      {"elapsed_total", 0},
                                                      {"error", ""}})
                                                    .dump());
}

// A line's request error is the chip's own text: bytes that are not UTF-8 in it reach the
// page as U+FFFD, and the state is answered all the same.
TEST_F(GpioTools, TheFinderStateSurvivesAnErrorTextThatIsNotUtf8) {
  // Publishes the lists straight into the finder's state, without a run or a chip. Dumping a
  // string that is not UTF-8 makes the JSON library throw, so the bytes have to be replaced before
  // the state is answered: two bad bytes, two replacement characters.
  finder_publish_lines({{7, "PA7"}}, {{12, "PA12", "cannot request line 12 on chip \xff\xfe: busy"}});
  const json state = system_pulse_finder_state();
  EXPECT_EQ(state["skipped"][0]["error"], "cannot request line 12 on chip \ufffd\ufffd: busy");
  EXPECT_EQ(state["watched"][0]["label"], "PA7");
}

TEST_F(GpioTools, PinTestRefusesBadFieldsBeforeAnythingElse) {
  // Text that is not a whole number gives invalid_gpio in whichever field it stands. A number out
  // of range gives the key of its own field, except for the line, where -1 and 224 give
  // invalid_gpio as well.
  struct Case {
    const char* line;
    const char* value;
    const char* duration;
    const char* error;
  };
  for (const Case& c :
       {Case{"224", "1", "3", "invalid_gpio"}, Case{"-1", "1", "3", "invalid_gpio"},
        Case{"", "1", "3", "invalid_gpio"}, Case{"7.0", "1", "3", "invalid_gpio"},
        Case{"7", "x", "3", "invalid_gpio"}, Case{"7", "1", "2.5", "invalid_gpio"},
        Case{"7", "1", "", "invalid_gpio"}, Case{"7", "2", "3", "gpio_test_invalid_value"},
        Case{"7", "-1", "3", "gpio_test_invalid_value"},
        Case{"7", "1", "0", "gpio_test_invalid_duration"},
        Case{"7", "1", "11", "gpio_test_invalid_duration"}}) {
    SCOPED_TRACE(std::string(c.line) + "/" + c.value + "/" + c.duration);
    EXPECT_EQ(system_gpio_test(c.line, c.value, c.duration, "10.0.10.5"),
              TOOLS + "error=" + c.error);
  }
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_TRUE(fake_gpio::log_entries().empty());
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(GpioTools, PinTestWithTheDaemonStoppedDrivesTheLineAloneAndAudits) {
  LogCapture log;
  std::vector<fake_gpio::Line> during;
  // The pin test runs on the calling thread and has released the line by the time it returns, so
  // its sleep is the one moment at which the test can see the line held.
  clock::on_pinned_sleep([&](double) { during.push_back(fake_gpio::line(7)); });
  EXPECT_EQ(system_gpio_test(" 7 ", "1", "3", "10.0.10.5"),
            TOOLS + "flash=gpio_test_done&line=7&value=1");
  ASSERT_EQ(during.size(), 1u) << "one sleep of the whole duration";
  EXPECT_EQ(during[0].holder, "taluvex-admin-gpio-test");
  EXPECT_EQ(during[0].level, 1);
  EXPECT_EQ(fake_gpio::line(7).holder, "");
  EXPECT_EQ(chip_ops(), (std::vector<std::string>{"request taluvex-admin-gpio-test 7 1",
                                                  "release taluvex-admin-gpio-test 7"}));
  EXPECT_EQ(systemctl_verbs(fake_), std::vector<std::string>{"is-active"})
      << "a stopped daemon is neither stopped nor started";
  // The pinned clock stood at 1779000000 and the test slept its 3 s on it.
  EXPECT_EQ(clock::now_unix(), 1779000003);
  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action, "system.gpio-test");
  EXPECT_EQ(rows[0].target_kind, "gpio");
  EXPECT_EQ(rows[0].details,
            R"({"line": 7, "value": 1, "duration_secs": 3, "ok": 1, "error": ""})");
  EXPECT_TRUE(log.contains("gpio test ok: line=7 driven HIGH for 3s"));
  EXPECT_FALSE(gpio_tool_busy());
}

TEST_F(GpioTools, PinTestOnAHeldLineFailsAuditsAndGivesTheDaemonBack) {
  systemctl(true);
  // A second holder on the same scripted chip. It has to live until the end of the test, as the
  // line is still expected to be its own after the pin test has failed on it.
  fake_gpio::FakeGpioBackend other;
  other.open_chip("/dev/gpiochip0");
  other.request_output(9, "someone-else", false);
  LogCapture log;
  // The chip's message travels in the query, form-encoded: spaces become plus signs and the colon
  // becomes %3A.
  EXPECT_EQ(system_gpio_test("9", "0", "1", std::nullopt),
            TOOLS + "error=gpio_test_failed&detail=cannot+request+GPIO+line+9+as+output%3A+Device+"
                    "or+resource+busy");
  // The start comes although the request failed: the daemon was stopped for this test and has to
  // get its lines back whatever the outcome.
  EXPECT_EQ(systemctl_verbs(fake_), (std::vector<std::string>{"is-active", "stop", "start"}));
  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].details,
            R"({"line": 9, "value": 0, "duration_secs": 1, "ok": 0, "error": "cannot request )"
            R"(GPIO line 9 as output: Device or resource busy"})");
  EXPECT_TRUE(
      log.contains("gpio test failed: line=9 value=0: cannot request GPIO line 9 as "
                   "output: Device or resource busy"));
  EXPECT_EQ(fake_gpio::line(9).holder, "someone-else");
  EXPECT_FALSE(gpio_tool_busy());
  // The chip missing altogether fails the same way.
  fake_gpio::fail("open");
  EXPECT_EQ(system_gpio_test("7", "1", "1", std::nullopt),
            TOOLS + "error=gpio_test_failed&detail=fake+GPIO%3A+open+failed");
  EXPECT_EQ(
      audit_rows().back().details,
      R"({"line": 7, "value": 1, "duration_secs": 1, "ok": 0, "error": "fake GPIO: open failed"})");
}

TEST_F(GpioTools, StopAndStartCommandsThatCannotRunAreLoggedAndTheTestGoesOn) {
  // Stop and start wait on a pipe nothing writes to: each ends only by its time-out, which
  // runs out once the call has started.
  taluvex::testing::run_ok({"mkfifo", (fake_.dir() / "hold").string()});
  // Opening a pipe for reading blocks until somebody opens it for writing, so stop and start hang
  // while is-active still answers at once.
  fake_.script(
      "systemctl",
      "case $1 in is-active) echo active;; *) exec cat \"$TALUVEX_FAKE_DIR/hold\";; esac\n");
  LogCapture log;
  const UnhurriedCommands unhurried;
  // One entry for each systemctl call in turn: the probe answers by itself and needs no time, then
  // the clock is moved on past the limit for the stop and again for the start. The log lines below
  // name 5000 ms and 10000 ms, the limits the code set, and not the hour that passed on the clock.
  UnhurriedCommands::past_limits_of_hanging(
      fake_, "systemctl", {0ms, PAST_ANY_LIMIT, PAST_ANY_LIMIT}, [] {
        EXPECT_EQ(system_gpio_test("7", "1", "1", std::nullopt),
                  TOOLS + "flash=gpio_test_done&line=7&value=1");
      });
  EXPECT_EQ(systemctl_verbs(fake_), (std::vector<std::string>{"is-active", "stop", "start"}));
  EXPECT_TRUE(log.contains("gpio-test: stop taluvex-coin failed: timed out after 5000 ms"));
  EXPECT_TRUE(log.contains("gpio-test: failed to restart taluvex-coin: timed out after 10000 ms"));
  EXPECT_TRUE(std::filesystem::exists(HANDOFF_MARKER))
      << "the marker stays until a start has started the daemon";
}

// Only the coin daemon, which counts the coins, powers the slot: a pin test refuses the slot
// line's on level, the looper skips that phase, the finder leaves the line alone; what they
// drive it to is its off level, which it keeps after them.
TEST_F(GpioTools, NoToolPowersTheSlot) {
  struct Case {
    const char* active_high;
    int off;
    const char* on_phase;
  };
  // The setting says which level powers the slot, and the rest follows from it: with "1" the off
  // level is 0 and HIGH is the phase to skip, with "0" the off level is 1 and LOW is skipped. Both
  // rounds are needed, since code that took low for off would pass the first one.
  for (const Case c : {Case{"1", 0, "HIGH"}, Case{"0", 1, "LOW"}}) {
    SCOPED_TRACE(c.active_high);
    put_config("slot_power_active_high", c.active_high);
    const std::string on = std::to_string(1 - c.off);
    const std::string off = std::to_string(c.off);
    fake_gpio::reset();
    const std::size_t calls = systemctl_verbs(fake_).size();
    const std::size_t rows = audit_rows().size();
    // Refused before anything happens: no probe, no request, no audit row, and the busy mark is
    // free again.
    EXPECT_EQ(system_gpio_test("11", on, "1", std::nullopt), TOOLS + "error=gpio_test_slot_on");
    EXPECT_EQ(chip_ops(), std::vector<std::string>{}) << "nothing requested";
    EXPECT_EQ(systemctl_verbs(fake_).size(), calls) << "the daemon left alone";
    EXPECT_FALSE(gpio_tool_busy());
    EXPECT_EQ(audit_rows().size(), rows);
    EXPECT_EQ(system_gpio_test("11", off, "1", std::nullopt),
              TOOLS + "flash=gpio_test_done&line=11&value=" + off);
    // The tool has released the line by now. The chip still shows the level it was last driven to,
    // and for the slot that must be off.
    EXPECT_EQ(fake_gpio::line(11).level, c.off);
    // Any other line is driven to either level, and keeps it.
    EXPECT_EQ(system_gpio_test("7", on, "1", std::nullopt),
              TOOLS + "flash=gpio_test_done&line=7&value=" + on);
    EXPECT_EQ(fake_gpio::line(7).level, 1 - c.off);

    fake_gpio::reset();
    LogCapture log;
    ASSERT_EQ(system_gpio_looper_start(std::nullopt), TOOLS + "flash=looper_started");
    wait_idle();
    EXPECT_EQ(fake_gpio::line(11).level, c.off) << "after a sweep";
    // Requests and later sets both carry a level, so a slot line requested at off and then
    // switched on would be caught as well. Releases have no level and are passed over.
    for (const auto& e : fake_gpio::log_entries()) {
      if (e.offset == 11 && e.level) {
        EXPECT_EQ(*e.level, c.off) << e.op;
      }
    }
    EXPECT_TRUE(log.contains("gpio looper: " + logged(11, "PA11") + " " + c.on_phase +
                             " skipped: the line powers the coin slot"));

    fake_gpio::reset();
    ASSERT_EQ(system_pulse_finder_start(std::nullopt), TOOLS + "flash=pulse_finder_started");
    ASSERT_TRUE(eventually([] { return !system_pulse_finder_state()["watched"].empty(); }));
    EXPECT_EQ(system_pulse_finder_state()["skipped"],
              json::array({{{"line", 11},
                            {"label", "PA11 (header pin 5,  I2C0_SCL)"},
                            {"error", "powers the coin slot: left unrequested"}}}));
    ASSERT_EQ(system_pulse_finder_stop(std::nullopt), TOOLS + "flash=pulse_finder_stopping");
    wait_idle();
    for (const auto& e : fake_gpio::log_entries()) EXPECT_NE(e.offset, 11u) << e.op;
    EXPECT_EQ(fake_gpio::line(11).level, std::nullopt);
  }
}

TEST_F(GpioTools, PinMapValidatesSavesBothAndRestartsOnlyOnAChange) {
  struct Refused {
    const char* pulse;
    const char* slot;
    const char* error;
  };
  // The pair 300 and 300 is both out of range and equal, and gives invalid_gpio: each line is
  // checked by itself before the two are compared.
  for (const Refused& r : {Refused{"224", "8", "invalid_gpio"}, Refused{"7", "-1", "invalid_gpio"},
                           Refused{"", "8", "invalid_gpio"}, Refused{"7.0", "8", "invalid_gpio"},
                           Refused{"7", "", "invalid_gpio"}, Refused{"12", "12", "gpio_collision"},
                           Refused{"300", "300", "invalid_gpio"}}) {
    SCOPED_TRACE(std::string(r.pulse) + "/" + r.slot);
    EXPECT_EQ(system_gpio_pin_map(r.pulse, r.slot, std::nullopt),
              std::string("/system?error=") + r.error);
  }
  EXPECT_TRUE(audit_rows().empty());
  EXPECT_EQ(settings_store::integer("pulse_line"), 12);

  LogCapture log;
  EXPECT_EQ(system_gpio_pin_map(" 7 ", "8", "10.0.10.5"), "/system?flash=gpio_saved");
  EXPECT_EQ(settings_store::integer("pulse_line"), 7);
  EXPECT_EQ(settings_store::integer("slot_power_line"), 8);
  // The pin map sends its restart without a probe first, even though is-active would answer
  // "inactive" here. A restart starts a stopped unit too.
  EXPECT_EQ(systemctl_verbs(fake_), std::vector<std::string>{"restart"});
  EXPECT_TRUE(log.contains("GPIO pin map applied: pulse=7 slot_power=8 (daemon restarted)"));
  EXPECT_EQ(system_gpio_pin_map("7", "8", std::nullopt), "/system?flash=gpio_saved_no_change");
  EXPECT_EQ(systemctl_verbs(fake_).size(), 1u) << "no restart without a change";
  // A line off the header is fine; a swap is saved whole.
  EXPECT_EQ(system_gpio_pin_map("100", "8", std::nullopt), "/system?flash=gpio_saved");
  EXPECT_EQ(system_gpio_pin_map("8", "100", std::nullopt), "/system?flash=gpio_saved");
  const auto rows = audit_rows();
  // The four accepted posts, among them the one that changed nothing. The refused ones left no
  // row.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].details, R"({"pulse_line": 7, "slot_power_line": 8, "changed": 1})");
  EXPECT_EQ(rows[1].details, R"({"pulse_line": 7, "slot_power_line": 8, "changed": 0})");
  EXPECT_EQ(rows[0].action, "system.gpio-pin-map");

  fake_.script("systemctl", "echo 'Job failed.' >&2; exit 1\n");
  EXPECT_EQ(system_gpio_pin_map("12", "11", std::nullopt), "/system?error=gpio_restart_failed");
  EXPECT_TRUE(log.contains("taluvex-coin restart failed: rc=1 stderr=Job failed."));
  EXPECT_EQ(settings_store::integer("pulse_line"), 12) << "saved all the same";
}

TEST_F(GpioTools, PinMapThatCannotSaveBothSavesNeither) {
  // Both rows are put in beforehand so that the save has rows to update, as the trigger fires on
  // an UPDATE.
  put_config("pulse_line", "12");
  put_config("slot_power_line", "11");
  // The trigger lets the pulse line through and refuses the slot line. In SQLite RAISE(ABORT)
  // undoes just the statement that met it, so a pulse line already updated goes back only if the
  // save undoes the whole of its work.
  taluvex::testing::exec_sql(
      "CREATE TRIGGER no_slot BEFORE UPDATE ON config WHEN NEW.key = 'slot_power_line' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  LogCapture log;
  EXPECT_EQ(system_gpio_pin_map("11", "12", std::nullopt), "/system?error=gpio_save_failed");
  EXPECT_EQ(taluvex::testing::config_rows().at("pulse_line"), "12")
      << "the pulse line alone would have put both on line 11";
  EXPECT_TRUE(log.contains("gpio-pin-map save failed: refused"));
  EXPECT_TRUE(audit_rows().empty());
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(GpioTools, GpioEntryAddsAStoredLineOffTheHeader) {
  put_config("pulse_line", "100");
  const json entry = gpio_system_entry();
  EXPECT_EQ(entry["pulse_line"], 100);
  EXPECT_EQ(entry["slot_power_line"], 11);
  EXPECT_EQ(entry["pulse_default"], 12);
  EXPECT_EQ(entry["slot_default"], 11);
  ASSERT_EQ(entry["pulse_options"].size(), 16u);
  EXPECT_EQ(entry["pulse_options"][0], json::array({100, "(custom: line 100)"}));
  EXPECT_EQ(entry["pulse_options"][1], json::array({0, "PA0  (header pin 13, UART2_TX)"}));
  EXPECT_EQ(entry["slot_options"].size(), 15u);
  EXPECT_EQ(entry["tester_options"], entry["slot_options"]);
}

TEST_F(GpioTools, LooperSweepsEveryLineHighThenLowAndShowsEachPhase) {
  systemctl(true);
  LogCapture log;
  std::vector<json> seen;
  // The hook runs on the looper's thread and takes the first HIGH phase and then the first rest
  // after it. The test reads the two snapshots only once the run is over.
  clock::on_pinned_sleep([&](double) {
    if (seen.size() < 2 && looper_state().current_phase == (seen.empty() ? "HIGH" : "rest")) {
      seen.push_back(system_gpio_looper_state());
    }
  });
  ASSERT_EQ(system_gpio_looper_start("10.0.10.5"), TOOLS + "flash=looper_started");
  wait_idle();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["current_line"], 0);
  EXPECT_EQ(seen[0]["current_label"], "PA0  (header pin 13, UART2_TX)");
  EXPECT_EQ(seen[0]["phase_secs"], 3);
  EXPECT_EQ(seen[0]["phase_remaining"], 3);
  EXPECT_TRUE(seen[0]["active"]);
  EXPECT_EQ(seen[1]["current_phase"], "rest");
  EXPECT_EQ(seen[1]["phase_secs"], 0) << "0.5 rounds to even";
  EXPECT_EQ(seen[1]["phase_remaining"], 0);

  // An ordinary line gives four entries: requested at 1, released, requested at 0, released. The
  // slot line has no HIGH phase, and its LOW phase has one entry more, a set to its off level
  // before the release.
  std::vector<std::string> expected;
  for (const auto& h : GPIO_PA_HEADER_OPTIONS) {
    const std::string line = std::to_string(h.line);
    // The slot line's HIGH phase would power the slot.
    if (h.line != 11) {
      expected.emplace_back("request taluvex-admin-gpio-looper " + line + " 1");
      expected.push_back("release taluvex-admin-gpio-looper " + line);
    }
    expected.emplace_back("request taluvex-admin-gpio-looper " + line + " 0");
    if (h.line == 11) expected.emplace_back("set taluvex-admin-gpio-looper 11 0");
    expected.push_back("release taluvex-admin-gpio-looper " + line);
  }
  EXPECT_EQ(chip_ops(), expected);
  EXPECT_EQ(systemctl_verbs(fake_), (std::vector<std::string>{"is-active", "stop", "start"}));
  const json end = system_gpio_looper_state();
  EXPECT_FALSE(end["active"]);
  EXPECT_TRUE(end["completed"]);
  EXPECT_EQ(end["current_line"], nullptr);
  EXPECT_EQ(end["current_phase"], "");
  EXPECT_EQ(end["started_at"], 1779000000);
  // A line takes 3 s high, 0.5 s rest, 3 s low and 0.5 s rest, so 15 lines make 105 s. The slot
  // line's missing phase and its rest take off 3.5 s, which leaves 101.5 s, shown as 101 whole
  // seconds.
  EXPECT_EQ(end["last_finished_at"], 1779000101) << "15 lines of 7 s, less a phase and a rest";
  EXPECT_EQ(end["elapsed_total"], 101);
  EXPECT_TRUE(log.contains("gpio looper: starting (15 lines to sweep)"));
  EXPECT_TRUE(log.contains("gpio looper: completed"));
  ASSERT_EQ(audit_rows().size(), 1u);
  EXPECT_EQ(audit_rows()[0].action, "system.gpio-looper.start");
  EXPECT_EQ(audit_rows()[0].details, "");
}

TEST_F(GpioTools, LooperStopsWhereAskedAndByItsCap) {
  struct Case {
    const char* name;
    std::function<void(const LooperState&)> at_sleep;
    bool completed;
    std::string stop_log;  // "" when the sweep ran to its end
    std::size_t requests;
  };
  // Atomic because the sleep hook changes them on the looper's thread while the test clears and
  // reads them on its own.
  std::atomic<bool> jumped{false};
  std::atomic<int> after_jump{0};
  const std::vector<Case> cases = {
      // Asked during line 3's HIGH phase: its rest and LOW are skipped, and the next line is
      // the one the log names.
      {"stop at line 3",
       [](const LooperState& s) {
         if (s.current_line == 3u && s.current_phase == "HIGH") looper_request_stop();
       },
       false, "gpio looper: stop requested at " + logged(6, "PA6"), 4 * 2 - 1},
      // Asked during the last line: no line-start check follows, so the sweep is complete.
      {"stop at the last line",
       [](const LooperState& s) {
         if (s.current_line == 21u) looper_request_stop();
       },
       true, "", 15 * 2 - 2},
      // Line 7's HIGH phase sets the clocks at exactly 300 s from the start: that is not past
      // the cap; the fourth chunk after it, at 301 s, is. The wall clock is set back an hour
      // at the same time (a closed page must not keep the line driven for it), or forward a
      // day (the cap still is no sooner): the cap counts on the monotonic clock.
      {"cap",
       [&](const LooperState& s) {
         if (jumped) {
           ++after_jump;
         } else if (s.current_line == 7u && s.current_phase == "HIGH") {
           jumped = true;
           clock::pin(static_cast<double>(s.started_at) + 300);
           // Set from the run's own start and not from the current reading, so the run stands at
           // exactly 300 s however long the lines before took.
           clock::pin_monotonic(s.started_monotonic_ns + 300'000'000'000);
         }
       },
       false, "gpio looper: stop requested at " + logged(8, "PA8"), 6 * 2 - 1},
      {"cap, the wall clock set back an hour",
       [&](const LooperState& s) {
         if (jumped) {
           ++after_jump;
         } else if (s.current_line == 7u && s.current_phase == "HIGH") {
           jumped = true;
           clock::pin(static_cast<double>(s.started_at) - 3600);
           clock::pin_monotonic(s.started_monotonic_ns + 300'000'000'000);
         }
       },
       false, "gpio looper: stop requested at " + logged(8, "PA8"), 6 * 2 - 1},
      {"the wall clock set forward a day",
       [](const LooperState& s) {
         if (s.current_line == 7u && s.current_phase == "HIGH") {
           clock::pin(static_cast<double>(s.started_at) + 86400);
         }
       },
       true, "", 15 * 2 - 1},  // the whole sweep: the slot line has no HIGH phase
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jumped = false;
    after_jump = 0;
    fake_gpio::reset();
    // The cases move the wall clock by up to a day, so it is set back for each. The monotonic
    // clock can run on, as each run counts from its own start on it.
    clock::pin(StateDbTest::PINNED_AT);
    LogCapture log;
    clock::on_pinned_sleep([&](double) { c.at_sleep(looper_state()); });
    ASSERT_EQ(system_gpio_looper_start(std::nullopt), TOOLS + "flash=looper_started");
    wait_idle();
    // The hook refers to the case of this round and must be gone before the next round begins.
    clock::on_pinned_sleep({});
    const json end = system_gpio_looper_state();
    EXPECT_EQ(end["completed"], c.completed);
    EXPECT_FALSE(end["stop_requested"]);
    const auto ops = fake_gpio::log_entries();
    EXPECT_EQ(
        std::count_if(ops.begin(), ops.end(), [](const auto& e) { return e.op == "request"; }),
        static_cast<long>(c.requests));
    if (!c.stop_log.empty()) {
      EXPECT_TRUE(log.contains(c.stop_log));
      EXPECT_TRUE(log.contains("gpio looper: stopped"));
    } else {
      EXPECT_TRUE(log.contains("gpio looper: completed"));
    }
    EXPECT_EQ(fake_gpio::line(ops.back().offset).holder, "") << "the last line was released";
    if (jumped) {
      // Four sleeps of a quarter second lead from 300 s to 301 s. The cap compares whole seconds,
      // so 300.25, 300.5 and 300.75 still count as 300 and do not end the run.
      EXPECT_EQ(after_jump.load(), 4);
    }
  }
  const auto rows = audit_rows();
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const AuditRow& r) { return r.action == "system.gpio-looper.stop"; }),
            0)
      << "the module's stop request is not the route's";
}

TEST_F(GpioTools, LooperStopRequestedWhileTheDaemonStopsDrivesNothing) {
  fake_.script("systemctl",
               "case $1 in\n  is-active) echo active;;\n"
               "  stop) while [ ! -e \"$TALUVEX_FAKE_DIR/go\" ]; do sleep 0.01; done;;\nesac\n");
  // The stop lasts until the test lets it go, never cut at its limit by a slow machine.
  const UnhurriedCommands unhurried;
  LogCapture log;
  ASSERT_EQ(system_gpio_looper_start(std::nullopt), TOOLS + "flash=looper_started");
  // Two calls mean that the probe has been answered and the stop has begun. The stop now waits for
  // the file "go", so what follows happens while the daemon is still on its way down.
  ASSERT_TRUE(eventually([&] { return systemctl_verbs(fake_).size() == 2; }));
  EXPECT_EQ(system_gpio_looper_stop("10.0.10.5"), TOOLS + "flash=looper_stopping");
  // A repeated stop is no error: it gets the same answer and leaves an audit row of its own, hence
  // the three rows at the end.
  EXPECT_EQ(system_gpio_looper_stop("10.0.10.5"), TOOLS + "flash=looper_stopping");
  EXPECT_EQ(system_gpio_looper_start(std::nullopt), TOOLS + "error=gpio_busy_looper");
  taluvex::testing::write_file(fake_.dir() / "go", "");
  wait_idle();
  EXPECT_TRUE(log.contains("gpio looper: stop requested at " + logged(0, "PA0")));
  // The stop request is looked at before the first line is requested, so the chip saw nothing. The
  // daemon had been stopped all the same and is therefore started again.
  EXPECT_TRUE(fake_gpio::log_entries().empty());
  EXPECT_EQ(systemctl_verbs(fake_), (std::vector<std::string>{"is-active", "stop", "start"}));
  EXPECT_FALSE(system_gpio_looper_state()["completed"]);
  EXPECT_EQ(system_gpio_looper_stop(std::nullopt), TOOLS + "flash=looper_not_running");
  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 3u) << "start and two stops";
  EXPECT_EQ(rows[2].action, "system.gpio-looper.stop");
}

// The first line the looper cannot drive ends the run as failed, with the chip's words: a
// line another holds, or a chip that will not open. The lines after it are left alone, the
// daemon is given back, and the next run starts without the old error.
TEST_F(GpioTools, LooperEndsFailedAtTheFirstLineItCannotDrive) {
  systemctl(true);
  struct Case {
    const char* name;
    // Gets a backend that lives as long as the round, so that a line it takes stays held for the
    // whole run.
    std::function<void(fake_gpio::FakeGpioBackend& other)> break_chip;
    std::vector<unsigned> driven;
    std::string failed_log;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"line 7 held",
       [](fake_gpio::FakeGpioBackend& other) {
         other.open_chip("/dev/gpiochip0");
         other.request_output(7, "someone-else", true);
       },
       {0, 1, 2, 3, 6}, "gpio looper: " + logged(7, "PA7") + " HIGH failed: ",
       "cannot request GPIO line 7 as output: Device or resource busy"},
      {"no chip", [](fake_gpio::FakeGpioBackend&) { fake_gpio::fail("open"); }, {},
       "gpio looper: " + logged(0, "PA0") + " HIGH failed: ", "fake GPIO: open failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_gpio::reset();
    fake_gpio::FakeGpioBackend other;
    c.break_chip(other);
    LogCapture log;
    const std::size_t calls = systemctl_verbs(fake_).size();
    ASSERT_EQ(system_gpio_looper_start(std::nullopt), TOOLS + "flash=looper_started");
    wait_idle();
    const json end = system_gpio_looper_state();
    EXPECT_FALSE(end["completed"]);
    EXPECT_EQ(end["error"], c.error);
    std::vector<unsigned> driven;
    for (const auto& e : fake_gpio::log_entries()) {
      // The log also has the other holder's request, which the consumer's name filters out. A
      // line's HIGH and LOW requests follow each other, so comparing with the last entry lists the
      // line once. The line that is refused is not in the list, because a refused request leaves
      // no entry.
      if (e.op == "request" && e.consumer == "taluvex-admin-gpio-looper" &&
          (driven.empty() || driven.back() != e.offset)) {
        driven.push_back(e.offset);
      }
    }
    EXPECT_EQ(driven, c.driven);
    EXPECT_TRUE(log.contains(c.failed_log + c.error));
    // The colon matters: the closing "gpio looper: failed" has none after the word, so only lines
    // about a phase are counted.
    EXPECT_EQ(log.count(" failed: "), 1u) << "one failed phase, no other";
    EXPECT_TRUE(log.contains("gpio looper: failed"));
    EXPECT_EQ(systemctl_verbs_since(fake_, calls),
              (std::vector<std::string>{"is-active", "stop", "start"}));
  }
  // Clears the scripted failure to open, so that the last run has a working chip and must come out
  // without the error of the one before.
  fake_gpio::reset();
  ASSERT_EQ(system_gpio_looper_start(std::nullopt), TOOLS + "flash=looper_started");
  wait_idle();
  EXPECT_TRUE(system_gpio_looper_state()["completed"]);
  EXPECT_EQ(system_gpio_looper_state()["error"], "");
}

// Whether the coin daemon holds its lines is systemd's word alone: a probe that gives no state
// is no answer, and the tool that asked drives nothing and says why. A unit on its way up or
// down is refused too: it takes the lines at any moment, or a restart will.
TEST_F(GpioTools, APinTestWhoseProbeGivesNoStateDrivesNothing) {
  taluvex::testing::run_ok({"mkfifo", (fake_.dir() / "hold").string()});
  // A probe that answers is never cut at its limit, however busy the machine; the one that
  // never answers runs out of time only once it has started.
  const UnhurriedCommands unhurried;
  const std::string unknown = "could not tell whether the coin daemon runs (systemctl is-active: ";
  const std::string changing = "the coin daemon is starting or stopping (systemctl is-active: ";
  const std::string settle = "); try again once it has settled";
  // An empty refusal marks the state in which the pin test runs. hangs marks the script that ends
  // only by its time-out, which the loop below has to bring about by moving the clock.
  struct Case {
    const char* name;
    std::string script;
    std::string refusal;  // "" when the test runs
    std::vector<std::string> verbs;
    bool hangs = false;
  };
  // The word printed decides and not the exit status. "activating" exits with 0 and is refused,
  // and so are an empty answer and an unknown word with the same status. "failed" exits with 3 and
  // lets the test run: a failed unit is down and holds no lines, so it is neither stopped nor
  // started.
  const std::vector<Case> cases = {
      // Nothing ever writes to the pipe: the probe waits until its time-out kills it.
      {"never answers",
       "[ \"$1\" = is-active ] && exec cat \"$TALUVEX_FAKE_DIR/hold\"\n",
       unknown + "timed out after 20000 ms)",
       {"is-active"},
       true},
      {"no bus",
       "echo 'Failed to connect to bus: No such file or directory' >&2; exit 1\n",
       unknown + "Failed to connect to bus: No such file or directory)",
       {"is-active"}},
      {"silent", "exit 0\n", unknown + "no answer)", {"is-active"}},
      {"garbled", "echo '?'\n", unknown + "answered '?')", {"is-active"}},
      {"activating",
       "[ \"$1\" = is-active ] && echo activating\n",
       changing + "activating" + settle,
       {"is-active"}},
      {"deactivating",
       "[ \"$1\" = is-active ] && { echo deactivating; exit 3; }\n",
       changing + "deactivating" + settle,
       {"is-active"}},
      {"failed", "[ \"$1\" = is-active ] && { echo failed; exit 3; }\n", "", {"is-active"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_gpio::reset();
    fake_.script("systemctl", c.script);
    const std::size_t calls = systemctl_verbs(fake_).size();
    LogCapture log;
    std::string answer;
    const auto test_pin = [&] { answer = system_gpio_test("7", "1", "1", std::nullopt); };
    if (c.hangs) {
      // The clock moves on by an hour, while the refusal names 20000 ms, which is the limit the
      // probe was given.
      UnhurriedCommands::past_limit_of_hanging(fake_, "systemctl", PAST_ANY_LIMIT, test_pin);
    } else {
      test_pin();
    }
    EXPECT_EQ(systemctl_verbs_since(fake_, calls), c.verbs);
    EXPECT_FALSE(gpio_tool_busy());
    if (c.refusal.empty()) {
      EXPECT_EQ(answer, TOOLS + "flash=gpio_test_done&line=7&value=1");
      continue;
    }
    EXPECT_EQ(answer,
              TOOLS + "error=gpio_test_failed&detail=" + taluvex::web::form_encode(c.refusal));
    EXPECT_EQ(chip_ops(), std::vector<std::string>{}) << "no line requested";
    EXPECT_TRUE(log.contains("gpio test failed: line=7 value=1: " + c.refusal));
    // The marker stands for a daemon that a tool has stopped. A test refused at the probe has
    // stopped nothing, and a marker left here would start a daemon that somebody had stopped on
    // purpose.
    EXPECT_FALSE(std::filesystem::exists(HANDOFF_MARKER));
  }
}

// A page names a line as the computer it runs on has it: by its header pin on a board with
// the header, by the chip's line number elsewhere; a stored line off the header keeps its
// own label either way.
TEST_F(GpioTools, LineChoicesNameHeaderLinesAsTheBoardHasThem) {
  const json pairs = json::array({json::array({100, "(custom: line 100)"}),
                                  json::array({0, "PA0  (header pin 13, UART2_TX)"}),
                                  json::array({12, "PA12 (header pin 3,  I2C0_SDA)"})});
  struct Case {
    bool pin_header;
    std::vector<std::string> labels;
  };
  for (const Case& c :
       {Case{true, {"(custom: line 100)", "PA0  (header pin 13, UART2_TX)",
                    "PA12 (header pin 3,  I2C0_SDA)"}},
        Case{false, {"(custom: line 100)", "line 0", "line 12"}}}) {
    SCOPED_TRACE(c.pin_header);
    const nlohmann::json choices = line_choices(pairs, c.pin_header, 12);
    std::vector<std::string> labels;
    for (const auto& choice : choices) labels.push_back(choice["label"]);
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(choices[2]["line"], 12);
    EXPECT_TRUE(choices[2]["selected"]);
    EXPECT_FALSE(choices[1]["selected"]);
  }
}

class PulseFinder : public GpioTools {
 protected:
  static json state() { return system_pulse_finder_state(); }
  // Either list will do, because a chip that refuses the lines leaves watched empty and fills
  // skipped. Waiting for watched alone would then run until the time allowed is over.
  static void wait_listening() {
    ASSERT_TRUE(
        eventually([] { return !state()["watched"].empty() || !state()["skipped"].empty(); }));
  }
};

TEST_F(PulseFinder, WatchesEveryHeaderLineAndLabelsItsEdges) {
  systemctl(true);
  LogCapture log;
  ASSERT_EQ(system_pulse_finder_start("10.0.10.5"), TOOLS + "flash=pulse_finder_started");
  EXPECT_EQ(system_pulse_finder_start(std::nullopt), TOOLS + "error=gpio_busy_finder");
  wait_listening();
  json watched = json::array();
  for (const auto& h : GPIO_PA_HEADER_OPTIONS) {
    if (h.line != 11) watched.push_back({{"line", h.line}, {"label", h.label}});
  }
  EXPECT_EQ(state()["watched"], watched);
  EXPECT_EQ(state()["skipped"].size(), 1u) << "the slot line";
  // One request covers the lines together, so each entry has the same consumer name. A finder that
  // falls back to single requests adds the line's number to the name.
  for (const auto& e : fake_gpio::log_entries()) {
    EXPECT_EQ(e.op + " " + e.consumer, "watch taluvex-pulse-finder");
  }
  fake_gpio::inject(fake_gpio::edges_file(3), {1, 2});
  ASSERT_TRUE(eventually([] { return state()["events"].size() == 2; }));
  fake_gpio::inject(fake_gpio::edges_file(12), {3});
  ASSERT_TRUE(eventually([] { return state()["events"].size() == 3; }));
  const json events = state()["events"];
  // The time shown is the pinned wall clock at the moment of reading. The stamps injected with the
  // edges, 1 and 2, do not appear.
  EXPECT_EQ(
      events[0],
      json({{"line", 3}, {"label", "PA3  (header pin 15, UART2_CTS)"}, {"ts_unix", 1779000000}}));
  EXPECT_EQ(events[1], events[0]) << "repeated edges are entries of their own";
  EXPECT_EQ(events[2]["label"], "PA12 (header pin 3,  I2C0_SDA)");
  EXPECT_EQ(system_pulse_finder_stop("10.0.10.5"), TOOLS + "flash=pulse_finder_stopping");
  wait_idle();
  EXPECT_EQ(system_pulse_finder_stop(std::nullopt), TOOLS + "flash=pulse_finder_not_running");
  const json end = state();
  EXPECT_FALSE(end["active"]);
  EXPECT_FALSE(end["stop_requested"]);
  // The end of a run clears its active and stop flags but keeps its lists, so that the page can
  // still show what was found. The next start is what empties them.
  EXPECT_EQ(end["events"], events) << "the run's results stay";
  EXPECT_EQ(end["watched"], watched);
  EXPECT_EQ(end["started_at"], 1779000000);
  EXPECT_EQ(systemctl_verbs(fake_), (std::vector<std::string>{"is-active", "stop", "start"}));
  for (const unsigned line : {0u, 3u, 21u}) EXPECT_EQ(fake_gpio::line(line).holder, "");
  for (const std::string& line : std::vector<std::string>{
           "pulse finder: starting", "pulse finder: listening on 14 line(s) (1 skipped)",
           "pulse finder: edge on " + logged(3, "PA3"), "pulse finder: done (3 events captured)"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
  // Both edges came while the monotonic clock stood still, so the second was within the same
  // second and got an event but no line in the log.
  EXPECT_EQ(log.count("pulse finder: edge on " + logged(3, "PA3")), 1u)
      << "one line a second per line at most";
  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].action, "system.pulse-finder.start");
  EXPECT_EQ(rows[1].action, "system.pulse-finder.stop");
  // The next start empties the lists.
  fake_gpio::fail("open");
  ASSERT_EQ(system_pulse_finder_start(std::nullopt), TOOLS + "flash=pulse_finder_started");
  wait_idle();
  EXPECT_EQ(state()["events"], json::array());
  EXPECT_EQ(state()["watched"], json::array());
  EXPECT_TRUE(log.contains("pulse finder: fatal error: fake GPIO: open failed"));
  EXPECT_EQ(log.count("pulse finder: done"), 1u) << "the failed run said it was done";
}

// A run the chip ends at once says why once it is over, and the next run, which works, does
// not show the old failure.
TEST_F(PulseFinder, AFailedRunSaysWhyUntilTheNextRunStarts) {
  fake_gpio::fail("open");
  ASSERT_EQ(system_pulse_finder_start(std::nullopt), TOOLS + "flash=pulse_finder_started");
  wait_idle();
  const json failed = state();
  EXPECT_FALSE(failed["active"]);
  EXPECT_EQ(failed["error"], "fake GPIO: open failed");
  EXPECT_EQ(failed["watched"], json::array());

  // Takes the scripted failure away, so that the second run can open the chip.
  fake_gpio::reset();
  ASSERT_EQ(system_pulse_finder_start(std::nullopt), TOOLS + "flash=pulse_finder_started");
  wait_listening();
  EXPECT_EQ(state()["error"], "") << "while it listens";
  ASSERT_EQ(system_pulse_finder_stop(std::nullopt), TOOLS + "flash=pulse_finder_stopping");
  wait_idle();
  EXPECT_EQ(state()["error"], "") << "after it";
  EXPECT_EQ(state()["watched"].size(), 14u);
}

TEST_F(PulseFinder, EveryLineRefusedWaitsOutTheCapOfMoreThan300Seconds) {
  // Set once, this holds for the three runs below. It refuses the request for the lines together
  // and then the one for each line alone, so the finder listens on nothing and still runs until
  // its cap.
  fake_gpio::fail("request_edges");
  // The wall clock set back an hour (or forward a day) during the run moves the cap neither
  // way: it counts on the monotonic clock.
  for (const std::int64_t step : {std::int64_t{-3600}, std::int64_t{86400}}) {
    SCOPED_TRACE(step);
    int stepped_sleeps = 0;
    // The wall clock jumps once, in the first sleep, after the run has taken its start time. The
    // number of sleeps must come out the same as in the run further down, where the clock does not
    // jump.
    clock::on_pinned_sleep([&](double) {
      if (++stepped_sleeps == 1) clock::advance(static_cast<double>(step));
    });
    ASSERT_EQ(system_pulse_finder_start(std::nullopt), TOOLS + "flash=pulse_finder_started");
    wait_idle();
    // 1204 sleeps of a quarter second make 301 s. The cap asks for more than 300 whole seconds, so
    // 300 s exactly does not end the run.
    EXPECT_EQ(stepped_sleeps, 301 * 4);
    clock::pin(StateDbTest::PINNED_AT);
  }
  int sleeps = 0;
  clock::on_pinned_sleep([&](double) { ++sleeps; });
  LogCapture log;
  ASSERT_EQ(system_pulse_finder_start(std::nullopt), TOOLS + "flash=pulse_finder_started");
  wait_idle();
  EXPECT_EQ(sleeps, 301 * 4) << "a quarter second at a time until 301 whole seconds";
  EXPECT_EQ(state()["watched"], json::array());
  // The 14 lines the chip refused and the slot line, which was not asked for.
  ASSERT_EQ(state()["skipped"].size(), 15u);
  EXPECT_EQ(state()["skipped"][0], json({{"line", 0},
                                         {"label", "PA0  (header pin 13, UART2_TX)"},
                                         {"error", "fake GPIO: request_edges failed"}}));
  EXPECT_FALSE(state()["stop_requested"]);
  EXPECT_EQ(state()["last_finished_at"], 1779000301);
  EXPECT_TRUE(
      log.contains("pulse finder: bulk request failed (fake GPIO: request_edges failed); "
                   "falling back to per-line"));
  EXPECT_TRUE(log.contains("pulse finder: listening on 0 line(s) (15 skipped)"));
}

// Edges as fast as the reads go, each on the next header line in turn: a line that floats or
// bounces. The pinned monotonic clock moves on by a second once, at the edge numbered so.
std::atomic<int> g_edges_left{0};
// Numbers the edges from 0. Edge n falls on header option n modulo 15, so the test can work out
// from a number which line an event must name.
std::atomic<int> g_edges_made{0};
constexpr int SECOND_PASSES_AT_EDGE = 50'000;

// Takes the place of the scripted chip, whose edges come through files. The request for the lines
// together succeeds with id 1, so the finder does not fall back to single lines. Asking for an
// output throws, as a finder has no business driving anything. The counters are shared with the
// test, which fills them and watches them run out.
class FloodedChip final : public gpio::GpioBackend {
 public:
  void open_chip(const std::string&) override {}
  gpio::RequestId request_output(unsigned, const std::string&, bool) override {
    throw gpio::GpioError("no outputs here");
  }
  gpio::RequestId request_falling_edges_pull_up(const std::vector<unsigned>&,
                                                const std::string&) override {
    return 1;
  }
  bool wait_edges(gpio::RequestId, std::chrono::nanoseconds) override {
    // While edges are left the wait returns at once, so the finder reads as fast as it can. After
    // that it sleeps 5 ms of real time, as the clocks are pinned and the loop would otherwise spin
    // until the stop.
    if (g_edges_left > 0) return true;
    std::this_thread::sleep_for(5ms);
    return false;
  }
  std::vector<gpio::EdgeEvent> read_edges(gpio::RequestId) override {
    std::vector<gpio::EdgeEvent> out;
    // A read gives 16 edges at most, so 100,000 of them take 6250 reads and the list is cut to its
    // bound many times over, not just once at the end.
    for (int i = 0; i < 16 && g_edges_left > 0; ++i, --g_edges_left) {
      const int n = g_edges_made++;
      if (n == SECOND_PASSES_AT_EDGE) clock::advance_monotonic(1'000'000'000);
      out.push_back({n, GPIO_PA_HEADER_OPTIONS[static_cast<std::size_t>(n) % 15].line});
    }
    return out;
  }
  void set_value(gpio::RequestId, bool) override {}
  bool get_value(gpio::RequestId) override { return false; }
  void release(gpio::RequestId) noexcept override {}
  void close_chip() noexcept override {}
};

TEST_F(PulseFinder, AFloodOfEdgesKeepsTheNewestThousand) {
  g_edges_made = 0;
  g_edges_left = 100'000;
  use_backend(
      []() -> std::unique_ptr<gpio::GpioBackend> { return std::make_unique<FloodedChip>(); });
  LogCapture log;
  clock::pin_monotonic(1'000'000'000'000);
  // A guard for the early returns of the ASSERTs below. A shared_ptr calls its deleter even for a
  // null pointer, which a unique_ptr would not do.
  const std::shared_ptr<void> unpin(nullptr, [](void*) { clock::unpin_monotonic(); });
  ASSERT_EQ(system_pulse_finder_start(std::nullopt), TOOLS + "flash=pulse_finder_started");
  // Stopped any earlier, the run would end with edges unread and the newest event would not be
  // edge 99,999.
  ASSERT_TRUE(eventually([] { return g_edges_left == 0; }, 120s));
  ASSERT_EQ(system_pulse_finder_stop(std::nullopt), TOOLS + "flash=pulse_finder_stopping");
  wait_idle();
  const json events = state()["events"];
  ASSERT_EQ(events.size(), FINDER_EVENTS_KEPT);
  // Edges 99,000 to 99,999 are the ones kept, oldest first. 99,000 divides by 15 without a
  // remainder, so the first event is on header option 0; 99,999 leaves 9, so the last is on option
  // 9.
  EXPECT_EQ(events.front()["line"], GPIO_PA_HEADER_OPTIONS[99'000 % 15].line) << "the newest";
  EXPECT_EQ(events.back()["line"], GPIO_PA_HEADER_OPTIONS[99'999 % 15].line);
  EXPECT_TRUE(log.contains("pulse finder: done (1000 events captured)"));
  // Each of the 15 lines in the first second, and each again in the next.
  EXPECT_EQ(log.count("pulse finder: edge on"), 30u) << "once a second per line";
}

TEST_F(GpioTools, AdminStopEndsARunningFinderAndGivesTheDaemonBack) {
  systemctl(true);
  ASSERT_EQ(system_pulse_finder_start(std::nullopt), TOOLS + "flash=pulse_finder_started");
  ASSERT_TRUE(eventually([] { return !system_pulse_finder_state()["watched"].empty(); }));
  // stop_all returns only when the run is over and the daemon is started again: the checks after
  // it do not wait.
  stop_all();
  EXPECT_FALSE(gpio_tool_busy());
  EXPECT_EQ(systemctl_verbs(fake_), (std::vector<std::string>{"is-active", "stop", "start"}));
  EXPECT_FALSE(std::filesystem::exists(HANDOFF_MARKER));
  // The bar on new starts lasts until reset, which TearDown calls. The answer is error=server and
  // not a busy key, since no tool is running any more.
  EXPECT_EQ(system_gpio_looper_start(std::nullopt), TOOLS + "error=server")
      << "no tool starts once the admin stops";
  EXPECT_EQ(system_gpio_test("7", "1", "1", std::nullopt), TOOLS + "error=server");
}

}  // namespace
