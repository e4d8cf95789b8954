// The coin daemon as the GPIO tools' tests meet it: its test build run as the unit
// taluvex-coin by tests/support/coin-systemctl, which the fake systemctl hands every call to,
// so that is-active, stop, start and restart act on a real daemon holding real (scripted)
// lines; and the small reads those tests make of it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "built.hpp"
#include "coin/daemon_process.hpp"
#include "coin/fake_gpio.hpp"
#include "common/access/coin_link.hpp"
#include "common/base/command.hpp"
#include "common/base/text.hpp"
#include "support.hpp"

namespace taluvex::admin::testing {

inline const std::filesystem::path COIN_UNIT_DIR = "/run/taluvex-coin-unit";

// The index of the scripted chip's first log entry of op by consumer, from `from` on; -1 for
// none.
inline int find_op(const std::vector<coin::fake_gpio::LogEntry>& log, const std::string& op,
                   const std::string& consumer, int from = 0) {
  for (int i = from; i < static_cast<int>(log.size()); ++i) {
    const auto& e = log[static_cast<std::size_t>(i)];
    if (e.op == op && e.consumer == consumer) return i;
  }
  return -1;
}

class CoinUnit {
 public:
  // The fake's systemctl calls reach the stand-in; the daemon runs in role vendo.
  explicit CoinUnit(taluvex::testing::FakeCommands& fake) : fake_(fake) {
    setenv("TALUVEX_COIN_FAKE_BIN", coin::testing::COIN_FAKE_BIN.c_str(), 1);
    setenv("TALUVEX_COIN_UNIT_DIR", COIN_UNIT_DIR.c_str(), 1);
    std::filesystem::remove_all(COIN_UNIT_DIR);
    coin::testing::set_config("device_role", "vendo");
    hand_calls_to_stand_in();
  }
  ~CoinUnit() { systemctl("stop"); }
  CoinUnit(const CoinUnit&) = delete;
  CoinUnit& operator=(const CoinUnit&) = delete;

  // Every call goes to the stand-in, but is-active answers "inactive" whatever runs: a probe
  // that misses a running daemon.
  void probe_answers_inactive() {
    fake_.script("systemctl",
                 "[ \"$1\" = is-active ] && { echo inactive; exit 3; }\nexec " +
                     taluvex::testing::in_source("tests/support/coin-systemctl").string() +
                     " \"$@\"\n");
  }
  void hand_calls_to_stand_in() {
    fake_.script("systemctl",
                 "exec " + taluvex::testing::in_source("tests/support/coin-systemctl").string() +
                     " \"$@\"\n");
  }

  static void systemctl(const char* verb) {
    command::run({"systemctl", verb, "taluvex-coin"}, {std::chrono::seconds(20), {}});
  }
  // Starts the daemon and waits until it serves its socket (its lines are held by then).
  static void start() {
    systemctl("start");
    if (!serving()) throw std::runtime_error("the coin daemon did not come up:\n" + output());
  }
  // Waits until the daemon answers on its socket.
  static bool serving() {
    return coin::testing::eventually([] {
      try {
        coin_link::status();
        return true;
      } catch (const std::exception&) {
        return false;
      }
    });
  }
  static bool running() {
    return text::strip(command::run({"systemctl", "is-active", "taluvex-coin"}).out) == "active";
  }
  // Everything the daemons run by the stand-in wrote, run after run.
  static std::string output() { return taluvex::testing::read_file(COIN_UNIT_DIR / "coin.out"); }
  // The stand-in's own lines: "started <pid>", "stopped <pid>".
  static std::vector<std::string> unit_log() {
    std::vector<std::string> out;
    for (auto& line : text::split(taluvex::testing::read_file(COIN_UNIT_DIR / "unit.log"), '\n')) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }

 private:
  taluvex::testing::FakeCommands& fake_;
};

}  // namespace taluvex::admin::testing
