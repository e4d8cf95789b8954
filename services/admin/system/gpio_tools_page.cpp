// The GPIO tools on the web frame: the tools page, the pin map and the pin test, the looper's
// and the finder's start, stop and state routes. The tools' own logic answers the redirect;
// this file hands it the request's fields, the client address and the gate.
#include <optional>
#include <string>

#include "admin/frame/handlers.hpp"
#include "admin/frame/page.hpp"
#include "admin/hardware/gpio_finder.hpp"
#include "admin/hardware/gpio_looper.hpp"
#include "admin/hardware/gpio_pins.hpp"
#include "admin/hardware/gpio_state.hpp"
#include "admin/system/data.hpp"
#include "common/config/hardware.hpp"

namespace taluvex::admin {

namespace {

namespace tools = gpio_tools;

// Slow work (the coin daemon's stop and start, a line held for seconds) runs with the gate
// open, so that the other pages keep answering.
tools::Ungated without_gate(Call& call) {
  return [&call](const std::function<void()>& work) {
    web::GateRelease open(call.gate);
    work();
  };
}

web::Response system_gpio_tools_page(Call& call) {
  // The system record, as the System page reads it (a reachability ping among its reads).
  nlohmann::json data;
  {
    web::GateRelease open(call.gate);
    data = system::load_system_data();
  }
  // The pin test's choices as the template reads them (mustache cannot index a pair), named as
  // the System page names them on this computer. The page's script names the looper's and the
  // finder's lines after them.
  const bool pin_header = hardware::supports_vendo();
  nlohmann::json tester_lines = tools::line_choices(data["gpio"]["tester_options"], pin_header);
  nlohmann::json query = nlohmann::json::object();
  for (const char* key : {"line", "value"}) {
    if (const auto value = web::field(call.request.query, key)) query[key] = *value;
  }
  return render(
      call, "gpio-tools.html",
      page_context(call, messages::Page::gpio_tools,
                   {{"title", "GPIO Hardware Tools \u2014 Taluvex Admin"},
                    {"current_page", "system"},
                    {"data", std::move(data)},
                    {"tester_lines", std::move(tester_lines)},
                    // What the looper drives and the finder watches on this computer.
                    {"tool_lines", pin_header ? "every header line"
                                              : "each line of the pin test's list on this "
                                                "computer's GPIO chip"},
                    {"request", {{"query", std::move(query)}}}}));
}

web::Response system_gpio_pin_map(Call& call) {
  return web::see_other(tools::system_gpio_pin_map(
      call.fields.text("pulse_line"), call.fields.text("slot_power_line"),
      audit_address(call.request), without_gate(call)));
}

web::Response system_gpio_test(Call& call) {
  return web::see_other(tools::system_gpio_test(call.fields.text("line"), call.fields.text("value"),
                                                call.fields.text("duration_secs"),
                                                audit_address(call.request), without_gate(call)));
}

web::Response system_gpio_looper_start(Call& call) {
  return web::see_other(tools::system_gpio_looper_start(audit_address(call.request)));
}

web::Response system_gpio_looper_stop(Call& call) {
  return web::see_other(tools::system_gpio_looper_stop(audit_address(call.request)));
}

web::Response system_gpio_looper_state(Call&) {
  return web::json({200, tools::system_gpio_looper_state()});
}

web::Response system_pulse_finder_start(Call& call) {
  return web::see_other(tools::system_pulse_finder_start(audit_address(call.request)));
}

web::Response system_pulse_finder_stop(Call& call) {
  return web::see_other(tools::system_pulse_finder_stop(audit_address(call.request)));
}

web::Response system_pulse_finder_state(Call&) {
  web::Response response;
  response.body = tools::finder_snapshot_text();
  response.set_header("Content-Type", "application/json");
  return response;
}

}  // namespace

void add_gpio_handlers(Handlers& handlers) {
  handlers.emplace("system_gpio_tools_page", system_gpio_tools_page);
  handlers.emplace("system_gpio_pin_map", system_gpio_pin_map);
  handlers.emplace("system_gpio_test", system_gpio_test);
  handlers.emplace("system_gpio_looper_start", system_gpio_looper_start);
  handlers.emplace("system_gpio_looper_stop", system_gpio_looper_stop);
  handlers.emplace("system_gpio_looper_state", system_gpio_looper_state);
  handlers.emplace("system_pulse_finder_start", system_pulse_finder_start);
  handlers.emplace("system_pulse_finder_stop", system_pulse_finder_stop);
  handlers.emplace("system_pulse_finder_state", system_pulse_finder_state);
}

}  // namespace taluvex::admin
