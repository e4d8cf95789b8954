// The System page group on the web frame: GET /system, which only reads, and its form posts,
// which run their commands under the network lock with the gate let go (two of them never
// overlap, and the other pages keep answering meanwhile).
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "admin/frame/filters.hpp"
#include "admin/frame/handlers.hpp"
#include "admin/frame/page.hpp"
#include "admin/frame/words.hpp"
#include "admin/hardware/gpio_pins.hpp"
#include "admin/network/lock.hpp"
#include "admin/system/actions.hpp"
#include "admin/system/data.hpp"
#include "common/base/files.hpp"
#include "common/base/text.hpp"
#include "common/config/hardware.hpp"

namespace taluvex::admin {

namespace {

using system::Caller;
using system::Outcome;

Caller caller_of(const Call& call) { return {audit_address(call.request)}; }

// Mustache cannot take a pair apart: the lists of pairs as records, the current entry marked.
nlohmann::json options_view(const nlohmann::json& pairs, const nlohmann::json& current,
                            const char* value_key) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& pair : pairs) {
    out.push_back({{value_key, pair[0]}, {"label", pair[1]}, {"selected", pair[0] == current}});
  }
  return out;
}

std::string internet_text(const nlohmann::ordered_json& data) {
  if (data["internet_ok"].is_null()) return "being checked: reload the page for the answer";
  if (data["internet_ok"].get<bool>()) return "reachable";
  if (data["internet_cannot_run"].is_string()) {
    return "unknown: ping could not run (" + data["internet_cannot_run"].get<std::string>() + ")";
  }
  return "not reachable";
}

nlohmann::json page_view(const nlohmann::ordered_json& data) {
  const bool pin_header = hardware::supports_vendo();
  const auto& gpio = data["gpio"];
  const auto& services = data["services"];
  nlohmann::json units = nlohmann::json::array();
  for (const auto& s : services) {
    units.push_back({{"unit", s["unit"]}, {"active", s["active"]}, {"up", s["active"] == "active"}});
  }
  const std::string result = data["ota"]["result"];
  const std::string available = data["ota"]["available_version"];
  const std::int64_t checked_at = data["ota"]["last_check_at"];
  return {{"timezones", options_view(data["timezone"]["options"], data["timezone"]["current"],
                                     "zone")},
          {"pin_header", pin_header},
          {"pulse_lines",
           gpio_tools::line_choices(gpio["pulse_options"], pin_header, gpio["pulse_line"])},
          {"slot_lines",
           gpio_tools::line_choices(gpio["slot_options"], pin_header, gpio["slot_power_line"])},
          {"units", std::move(units)},
          {"wan_mode_is", {{data["wan"]["mode"].get<std::string>(), true}}},
          {"wan_mode_text", words::wan_mode(data["wan"]["mode"].get<std::string>())},
          {"wan_link_text", words::device_state(data["wan"]["link_state"].get<std::string>())},
          {"internet_text", internet_text(data)},
          {"ota_result_is", {{result, true}}},
          {"ota_state_text", words::update_state(result)},
          // A version is only shown where a check or an install named one.
          {"ota_version", available.empty() ? nlohmann::json(false) : nlohmann::json(available)},
          {"ota_checked",
           checked_at == 0 ? "never" : filters::format_localtime(data["ota"]["last_check_at"])}};
}

// Set once an action has had the admin restart itself, as its outcome says: from then on the
// browser may ask for the System page's stylesheet and script only once this process has gone,
// so the page carries them.
std::atomic<bool> g_restarting{false};

std::optional<nlohmann::json> carried_assets(const Call& call) {
  if (!g_restarting.load()) return std::nullopt;
  try {
    const std::filesystem::path& dir = call.program.paths.static_dir;
    std::string css = files::read_all(dir / "admin.css");
    std::string js = files::read_all(dir / "admin.js");
    // Put into the page as they are: nothing in them may end their element early.
    if (text::lower(css).find("</style") != std::string::npos ||
        text::lower(js).find("</script") != std::string::npos) {
      logger()->warn("system page: admin.css or admin.js cannot be carried in the page");
      return std::nullopt;
    }
    return nlohmann::json{{"css", std::move(css)}, {"js", std::move(js)}};
  } catch (const std::exception& e) {
    logger()->warn("system page: the page's assets could not be read: {}", e.what());
    return std::nullopt;
  }
}

web::Response system_page(Call& call) {
  nlohmann::ordered_json data = system::load_system_data();
  nlohmann::json view = page_view(data);
  nlohmann::json context = page_context(call, messages::Page::system,
                                        {{"title", "System \u2014 Taluvex Admin"},
                                         {"current_page", "system"},
                                         {"data", std::move(data)},
                                         {"view", std::move(view)}});
  if (std::optional<nlohmann::json> assets = carried_assets(call)) {
    context["carried_assets"] = std::move(*assets);
  }
  return render(call, "system.html", context);
}

web::Response answer(Call& call, const Outcome& outcome, const char* path,
                     const std::vector<QueryValue>& more = {}) {
  if (outcome.restarts_admin) g_restarting.store(true);
  switch (outcome.kind) {
    case Outcome::Kind::flash:
      return flash(path, outcome.key, more);
    case Outcome::Kind::error:
      return error(path, outcome.key, network::detail_query(outcome));
    case Outcome::Kind::page:
      break;
  }
  return render(call, outcome.page, page_context(call, outcome.context));
}

// An action under the network lock, without the gate.
template <typename Action>
Outcome in_turn(Call& call, Action action) {
  NetworkTurn turn(call.gate);
  return action(caller_of(call));
}

web::Response system_restart_service(Call& call) {
  const std::string unit = call.fields.text("unit");
  const Outcome outcome =
      in_turn(call, [&](const Caller& c) { return system::restart_service(c, unit); });
  // The unit is one of the fixed names once it restarted.
  if (outcome.kind == Outcome::Kind::flash && outcome.key == "service_restarted") {
    return answer(call, outcome, system::PAGE_PATH, {{"unit", unit}});
  }
  return answer(call, outcome, system::PAGE_PATH);
}

web::Response system_reboot(Call& call) {
  return answer(call, in_turn(call, [](const Caller& c) { return system::reboot(c); }),
                system::PAGE_PATH);
}

web::Response system_wan(Call& call) {
  const web::Bound& f = call.fields;
  const system::WanForm form{f.text("mode"),     f.text("address"),  f.text("gateway"),
                             f.text("dns"),      f.text("username"), f.text("password")};
  return answer(call, in_turn(call, [&](const Caller& c) { return system::set_wan_mode(c, form); }),
                system::PAGE_PATH);
}

web::Response system_timezone(Call& call) {
  const std::string zone = call.fields.text("timezone");
  return answer(call,
                in_turn(call, [&](const Caller& c) { return system::set_timezone(c, zone); }),
                system::PAGE_PATH);
}

web::Response system_wan_admin(Call& call) {
  const std::string enabled = call.fields.text("enabled");
  return answer(call,
                in_turn(call, [&](const Caller& c) { return system::set_wan_admin(c, enabled); }),
                system::PAGE_PATH);
}

web::Response system_sub_vendo_admin(Call& call) {
  const std::string enabled = call.fields.text("enabled");
  return answer(
      call, in_turn(call, [&](const Caller& c) { return system::set_sub_vendo_admin(c, enabled); }),
      system::PAGE_PATH);
}

web::Response system_dns(Call& call) {
  const std::string preset = call.fields.text("preset");
  const std::string custom = call.fields.text("custom_ips");
  return answer(
      call,
      in_turn(call, [&](const Caller& c) { return system::set_dns_upstream(c, preset, custom); }),
      "/network");
}

}  // namespace

void add_system_handlers(Handlers& handlers) {
  handlers.emplace("system_page", system_page);
  handlers.emplace("system_restart_service", system_restart_service);
  handlers.emplace("system_reboot", system_reboot);
  handlers.emplace("system_wan", system_wan);
  handlers.emplace("system_timezone", system_timezone);
  handlers.emplace("system_wan_admin", system_wan_admin);
  handlers.emplace("system_sub_vendo_admin", system_sub_vendo_admin);
  handlers.emplace("system_dns", system_dns);
}

}  // namespace taluvex::admin
