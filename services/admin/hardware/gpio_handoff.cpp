#include "admin/hardware/gpio_handoff.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "admin/frame/admin.hpp"
#include "admin/hardware/gpio_handoff_seams.hpp"
#include "common/access/coin_link.hpp"
#include "common/base/atomic_file.hpp"
#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"

namespace taluvex::admin::gpio_tools {

namespace {

using namespace std::chrono_literals;

constexpr auto STOP_TIMEOUT = 5s;
constexpr auto START_TIMEOUT = 10s;

command::Result systemctl(const char* verb, std::chrono::milliseconds timeout) {
  return command::run({"systemctl", verb, COIN_UNIT}, {timeout, {}});
}

// The command could not be run or timed out; its exit status is not looked at.
bool failed_to_run(const command::Result& r) { return r.not_found || r.timed_out; }

bool answered(const command::Result& r) { return !failed_to_run(r) && r.term_signal == 0; }

// The probe as a hand-off reads it. A unit on its way up or down is neither: one starting may
// take the lines at any moment, and a stop or a restart (the pin map's) will start it again
// whatever the tool does, so no tool takes the lines from it.
enum class UnitState { running, stopped, changing, unknown };
UnitState unit_state(const command::Result& probe) {
  if (!answered(probe)) return UnitState::unknown;
  const std::string_view printed = text::strip(probe.out);
  for (const char* state : {"active", "reloading", "refreshing"}) {
    if (printed == state) return UnitState::running;
  }
  for (const char* state : {"inactive", "failed"}) {
    if (printed == state) return UnitState::stopped;
  }
  for (const char* state : {"activating", "deactivating"}) {
    if (printed == state) return UnitState::changing;
  }
  return UnitState::unknown;
}

// Why a probe gave no state, in one line.
std::string why(const command::Result& probe) {
  if (!answered(probe)) return probe.error;
  if (const std::string_view err = text::first_line(probe.err); !err.empty()) {
    return std::string(err);
  }
  const std::string_view printed = text::first_line(probe.out);
  return printed.empty() ? "no answer" : "answered " + text::repr(printed);
}

}  // namespace

HandOff::HandOff(std::string_view tool, const HandOffTexts& texts) : tool_(tool), texts_(texts) {}

void HandOff::take() {
  const command::Result probe = systemctl("is-active", handoff_seams().probe_timeout);
  const UnitState state = unit_state(probe);
  if (state == UnitState::unknown) {
    throw CoinStateUnknown(fmt::format(
        "could not tell whether the coin daemon runs (systemctl is-active: {})", why(probe)));
  }
  if (state == UnitState::changing) {
    throw CoinStateUnknown(fmt::format(
        "the coin daemon is starting or stopping (systemctl is-active: {}); try again once it "
        "has settled",
        text::strip(probe.out)));
  }
  coin_was_active_ = state == UnitState::running;
  if (!coin_was_active_) return;
  try {
    atomic_file::write(HANDOFF_MARKER, fmt::format("tool={}\n", tool_));
  } catch (const std::exception& e) {
    logger()->warn("gpio: cannot write {}: {}", HANDOFF_MARKER, e.what());
  }
  const command::Result stop = systemctl("stop", STOP_TIMEOUT);
  if (failed_to_run(stop)) logger()->warn(fmt::runtime(texts_.stop_failed), stop.error);
}

HandOff::~HandOff() {
  try {
    give_back();
  } catch (const std::exception& e) {
    logger()->error(fmt::runtime(texts_.start_failed), e.what());
  }
}

void HandOff::give_back() {
  if (given_back_) return;
  given_back_ = true;
  if (!coin_was_active_) return;
  const command::Result start = systemctl("start", START_TIMEOUT);
  if (failed_to_run(start)) logger()->error(fmt::runtime(texts_.start_failed), start.error);
  // A start that did not start it leaves the marker for the admin's next start to try again.
  if (!start.ok()) return;
  std::error_code ignored;
  std::filesystem::remove(HANDOFF_MARKER, ignored);
}

bool slot_in_use() {
  try {
    return coin_link::status().slot_on;
  } catch (const std::exception&) {
    return false;
  }
}

void start_coin_left_stopped() {
  std::error_code ec;
  if (!std::filesystem::exists(HANDOFF_MARKER, ec)) return;
  logger()->warn("gpio: taluvex-coin was left stopped by a GPIO tool; starting it");
  const command::Result start = systemctl("start", START_TIMEOUT);
  if (failed_to_run(start)) logger()->error("gpio: failed to start taluvex-coin: {}", start.error);
  if (start.ok()) std::filesystem::remove(HANDOFF_MARKER, ec);
}

::taluvex::seams::Slot<HandOffSeams> installed_seams;

std::optional<SlotWiring> read_slot_wiring() {
  const std::optional<std::int64_t> line = settings_store::read_integer("slot_power_line");
  if (!line) {
    logger()->warn("gpio: cannot read the slot power line setting");
    return std::nullopt;
  }
  try {
    // The coin daemon's own reading: a whole number, 0 for active-low; seeded "1".
    auto conn = db::open_db(true);
    const auto config = db::get_config(conn);
    const auto it = config.find("slot_power_active_high");
    const std::optional<std::int64_t> active_high =
        it == config.end() ? std::int64_t{1} : text::parse_int(it->second);
    if (!active_high) {
      logger()->warn("gpio: setting slot_power_active_high is not a whole number: {}",
                     text::repr(it->second));
      return std::nullopt;
    }
    return SlotWiring{static_cast<unsigned>(*line), *active_high != 0};
  } catch (const std::exception& e) {
    logger()->warn("gpio: cannot read slot_power_active_high: {}", e.what());
    return std::nullopt;
  }
}

void drive(gpio::GpioBackend& chip, unsigned line, bool high, const std::string& consumer,
           const SlotWiring& slot, const std::function<void()>& hold) {
  const gpio::RequestId request = chip.request_output(line, consumer, high);
  std::exception_ptr failure;
  try {
    hold();
  } catch (...) {
    failure = std::current_exception();
  }
  // A released line keeps whatever level its driver chooses: the slot's is set off first.
  if (line == slot.line) {
    try {
      chip.set_value(request, slot.off_level());
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  chip.release(request);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace taluvex::admin::gpio_tools
