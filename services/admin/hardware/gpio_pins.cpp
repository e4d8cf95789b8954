/*
 * Answers the two posts that change the pin map and test a single line, and builds the line lists
 * the pages show. Both posts check the typed numbers, claim the GPIO tools, do their slow work
 * inside ungated and answer with a redirect whose query names the outcome. The claim spans the
 * slow work, so no other tool can start in the middle of it. The pin map saves its settings and
 * then restarts the coin daemon; the test stops the daemon through a HandOff, drives the line and
 * gives the daemon back.
 */
#include "admin/hardware/gpio_pins.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>

#include "admin/frame/admin.hpp"
#include "admin/frame/audit.hpp"
#include "admin/frame/constants.hpp"
#include "admin/hardware/gpio_handoff.hpp"
#include "common/base/clock.hpp"
#include "common/base/command.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"
#include "common/web/response.hpp"

namespace taluvex::admin::gpio_tools {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t MAX_LINE = 223;
constexpr auto RESTART_TIMEOUT = 15s;
constexpr const char* SYSTEM_PAGE = "/system";
// The failing step's line goes to the page through the redirect's query: one line is enough.
constexpr std::size_t DETAIL_LIMIT = 300;

// Both ends count: 0 and 223 pass, -1 and 224 do not. The later casts to unsigned rely on this
// check to keep negative numbers out.
bool is_line(std::int64_t n) { return n >= 0 && n <= MAX_LINE; }

std::string to_system(std::string_view query) {
  return std::string(SYSTEM_PAGE) + "?" + std::string(query);
}
std::string to_tools(std::string_view query) {
  return std::string(TOOLS_PAGE) + "?" + std::string(query);
}

// The restart, with the gate released: a restart takes the daemon's stop and start.
std::string restart_coin(std::int64_t new_pulse, std::int64_t new_slot) {
  // The new lines are already saved at this point, and a failed restart does not roll them back.
  const command::Result r =
      command::run({"systemctl", "restart", COIN_UNIT}, {RESTART_TIMEOUT, {}});
  if (r.timed_out) {
    logger()->error("taluvex-coin restart timed out");
    return to_system("error=gpio_restart_failed");
  }
  if (r.not_found) throw std::runtime_error(r.error);
  if (r.exit_code != 0) {
    logger()->error("taluvex-coin restart failed: rc={} stderr={}", r.exit_code,
                    text::strip(r.err));
    return to_system("error=gpio_restart_failed");
  }
  logger()->info("GPIO pin map applied: pulse={} slot_power={} (daemon restarted)", new_pulse,
                 new_slot);
  return to_system("flash=gpio_saved");
}

nlohmann::ordered_json header_options() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const HeaderLine& h : GPIO_PA_HEADER_OPTIONS) list.push_back({h.line, h.label});
  return list;
}

nlohmann::ordered_json options_with(std::int64_t current) {
  nlohmann::ordered_json list = header_options();
  for (const HeaderLine& h : GPIO_PA_HEADER_OPTIONS) {
    if (static_cast<std::int64_t>(h.line) == current) return list;
  }
  // The explicit array() keeps the pair together: insert also accepts a bare brace list, whose two
  // values would go in as separate elements.
  list.insert(list.begin(),
              nlohmann::ordered_json::array({current, fmt::format("(custom: line {})", current)}));
  return list;
}

// The key must name an integer setting: an unknown key throws logic_error, and a default of
// another type makes std::get throw.
std::int64_t default_of(std::string_view key) {
  for (const settings_store::Setting& s : settings_store::SETTINGS()) {
    if (s.key == key) return std::get<std::int64_t>(s.default_value);
  }
  throw std::logic_error("no setting " + std::string(key));
}

}  // namespace

// Input is refused before anything is claimed: "7" and "7" give gpio_collision, "7" and "224"
// invalid_gpio. After the claim come the slot check, the save, the audit row and, only if a line
// changed, the restart.
std::string system_gpio_pin_map(std::string_view pulse_line, std::string_view slot_power_line,
                                const ClientIp& ip, const Ungated& ungated) {
  const std::optional<std::int64_t> new_pulse = text::parse_int(pulse_line);
  const std::optional<std::int64_t> new_slot = text::parse_int(slot_power_line);
  if (!new_pulse || !new_slot || !is_line(*new_pulse) || !is_line(*new_slot)) {
    return to_system("error=invalid_gpio");
  }
  if (*new_pulse == *new_slot) return to_system("error=gpio_collision");
  // Held until the daemon has been restarted: a tool that stopped the daemon meanwhile would
  // make the restart's daemon find its lines busy, and the tool's own start find it running.
  if (const auto refusal = claim_for_pin_map()) return to_system("error=" + refusal_key(*refusal));
  // Declared only once the claim has succeeded, so a refused request never releases a claim that
  // another holds. From here on each way out releases it, exceptions included.
  struct Release {
    ~Release() { release_pin_map(); }
  } release_at_end;
  // Asked before anything is saved, because the restart would stop the daemon while a customer is
  // paying.
  if (slot_in_use()) return to_system("error=gpio_slot_in_use");

  // A setting that cannot be read counts as changed: the daemon is restarted rather than
  // left on lines it may not be using.
  const std::optional<std::int64_t> cur_pulse = settings_store::read_integer("pulse_line");
  const std::optional<std::int64_t> cur_slot = settings_store::read_integer("slot_power_line");
  // An empty optional differs from any number, which is how an unreadable setting comes to count
  // as changed.
  const bool changed = cur_pulse != new_pulse || cur_slot != new_slot;
  // Both or neither: one saved without the other could give the daemon one line twice.
  try {
    settings_store::set_values({{"pulse_line", *new_pulse}, {"slot_power_line", *new_slot}});
  } catch (const std::exception& e) {
    logger()->error("gpio-pin-map save failed: {}", e.what());
    return to_system("error=gpio_save_failed");
  }
  // Written before the restart, so the row records the saved map whatever the restart answers.
  audit::audit_log(
      ip, "system.gpio-pin-map", "gpio", {},
      {{"pulse_line", *new_pulse}, {"slot_power_line", *new_slot}, {"changed", changed ? 1 : 0}});
  if (!changed) return to_system("flash=gpio_saved_no_change");
  std::string answer;
  // The callable fills a local by reference, so ungated has to run it to its end before returning.
  ungated([&] { answer = restart_coin(*new_pulse, *new_slot); });
  return answer;
}

// Tests one line: it is held at the wanted level for 1 to 10 seconds while the coin daemon is
// stopped. The request waits for all of this, which is why the work runs inside ungated.
std::string system_gpio_test(std::string_view line, std::string_view value,
                             std::string_view duration_secs, const ClientIp& ip,
                             const Ungated& ungated) {
  const std::optional<std::int64_t> line_int = text::parse_int(line);
  const std::optional<std::int64_t> value_int = text::parse_int(value);
  const std::optional<std::int64_t> duration = text::parse_int(duration_secs);
  if (!line_int || !value_int || !duration || !is_line(*line_int)) {
    return to_tools("error=invalid_gpio");
  }
  if (*value_int != 0 && *value_int != 1) return to_tools("error=gpio_test_invalid_value");
  if (*duration < 1 || *duration > 10) return to_tools("error=gpio_test_invalid_duration");
  const auto claimed = claim_tool(Tool::tester);
  if (const auto* refused = std::get_if<std::string>(&claimed)) return *refused;
  const SlotWiring wiring = std::get<SlotWiring>(claimed);
  if (wiring.powers_slot(static_cast<unsigned>(*line_int), *value_int == 1)) {
    unclaim(Tool::tester);
    return to_tools("error=gpio_test_slot_on");
  }

  bool test_ok = false;
  std::string err_detail;
  ungated([&] {
    // Declared before handoff and so destroyed after it: the claim ends only when the daemon has
    // been given back.
    struct Unclaim {
      ~Unclaim() { end_test(); }
    } unclaim_at_end;
    HandOff handoff("tester", {"gpio-test: stop taluvex-coin failed: {}",
                               "gpio-test: failed to restart taluvex-coin: {}"});
    try {
      handoff.take();
      const auto chip = open_chip();
      try {
        drive(*chip, static_cast<unsigned>(*line_int), *value_int == 1, "taluvex-admin-gpio-test",
              wiring, [&] {
                clock::sleep_for(std::chrono::seconds(*duration));
                test_ok = true;
              });
      } catch (...) {
        // The chip must be closed before give_back() starts the daemon, which needs these lines
        // itself.
        chip->close_chip();
        throw;
      }
      chip->close_chip();
    } catch (const std::exception& e) {
      logger()->error("gpio test failed: line={} value={}: {}", *line_int, *value_int, e.what());
      err_detail = e.what();
    }
    handoff.give_back();
  });
  // A failed test leaves a row too; the refusals above leave none.
  audit::audit_log(ip, "system.gpio-test", "gpio", {},
                   {{"line", *line_int},
                    {"value", *value_int},
                    {"duration_secs", *duration},
                    {"ok", test_ok ? 1 : 0},
                    {"error", test_ok ? std::string() : err_detail}});
  if (!test_ok) {
    // Encoded last, so that the cut cannot split a percent escape and an & in the error text
    // cannot end the detail field.
    return to_tools("error=gpio_test_failed&detail=" +
                    web::form_encode(text::cut(text::first_line(err_detail), DETAIL_LIMIT)));
  }
  logger()->info("gpio test ok: line={} driven {} for {}s", *line_int,
                 *value_int == 1 ? "HIGH" : "LOW", *duration);
  return to_tools(fmt::format("flash=gpio_test_done&line={}&value={}", *line_int, *value_int));
}

// Throws when either line cannot be read, rather than showing a default as if it were the saved
// value.
nlohmann::ordered_json gpio_system_entry() {
  const auto pulse = settings_store::read_integer("pulse_line");
  const auto slot = settings_store::read_integer("slot_power_line");
  if (!pulse || !slot) throw std::runtime_error("cannot read the GPIO line settings");
  return {{"pulse_line", *pulse},
          {"slot_power_line", *slot},
          {"pulse_default", default_of("pulse_line")},
          {"slot_default", default_of("slot_power_line")},
          {"pulse_options", options_with(*pulse)},
          {"slot_options", options_with(*slot)},
          {"tester_options", header_options()}};
}

nlohmann::json line_choices(const nlohmann::json& pairs, bool pin_header,
                            const nlohmann::json& current) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& pair : pairs) {
    const std::int64_t line = pair[0];
    std::string label = pair[1];
    const bool header_line = std::ranges::any_of(
        GPIO_PA_HEADER_OPTIONS, [&](const HeaderLine& h) { return h.label == label; });
    if (header_line && !pin_header) label = fmt::format("line {}", line);
    out.push_back({{"line", line}, {"label", std::move(label)}, {"selected", pair[0] == current}});
  }
  return out;
}

}  // namespace taluvex::admin::gpio_tools
