/*
 * Answers the traffic page and the JSON requests behind it. A handler takes a reading from the
 * health, throughput or census code, turns it into ordered JSON where it is not JSON already, and
 * wraps it in a response. The device census and the fleet poll each go through a shared reading
 * that lives as long as the process, so simultaneous requests do not each repeat the work.
 * add_traffic_handlers makes the handlers reachable by name.
 */
#include "admin/dashboard/traffic_routes.hpp"

#include <optional>
#include <utility>

#include "admin/dashboard/client_throughput.hpp"
#include "admin/dashboard/health.hpp"
#include "admin/frame/page.hpp"
#include "admin/frame/shared_reading.hpp"
#include "common/base/clock.hpp"

namespace taluvex::admin::traffic_routes {

namespace {

// An empty optional becomes JSON null, so the key is still present and a client can tell "no
// value" from a zero.
template <typename T>
nlohmann::ordered_json optional_value(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The order of the assignments is the order of the keys in the output, because ordered_json keeps
// insertion order.
nlohmann::ordered_json to_json(const device_census::Device& d) {
  nlohmann::ordered_json out;
  out["mac"] = d.mac;
  out["ip"] = d.ip;
  out["hostname"] = d.hostname;
  out["label"] = d.label;
  out["segment"] = d.segment;
  out["segment_iface"] = d.segment_iface;
  out["vlan"] = optional_value(d.vlan);
  out["type"] = d.type;
  out["reservation_id"] = optional_value(d.reservation_id);
  out["reserved_ip"] = d.reserved_ip;
  out["current_ip"] = d.current_ip;
  out["online"] = d.online;
  out["reserved_diff"] = d.reserved_diff;
  out["can_pin"] = d.can_pin;
  out["voucher_code"] = d.voucher_code;
  out["voucher_status"] = d.voucher_status;
  out["grant_code"] = d.grant_code;
  out["grant_minutes_remaining"] = d.grant_minutes_remaining;
  out["status"] = d.status;
  return out;
}

nlohmann::ordered_json to_json(const device_census::FleetRecord& r) {
  nlohmann::ordered_json out;
  out["vlan"] = r.vlan;
  out["subnet"] = r.subnet;
  out["gateway"] = r.gateway;
  out["esp_ip"] = r.esp_ip;
  out["esp_seen_at"] = optional_value(r.esp_seen_at);
  out["reachable"] = r.reachable;
  // A record without board data carries an explicit null under "esp", so the key is there either
  // way.
  if (r.esp) {
    nlohmann::ordered_json esp;
    esp["vendoName"] = r.esp->vendoName;
    esp["firmware"] = r.esp->firmware;
    esp["uptime"] = optional_value(r.esp->uptime);
    esp["currentCoins"] = optional_value(r.esp->currentCoins);
    esp["busy"] = optional_value(r.esp->busy);
    out["esp"] = std::move(esp);
  } else {
    out["esp"] = nullptr;
  }
  // Made as an array from the start: a default-constructed value is null, and a board without
  // grants would then be sent as null instead of [].
  nlohmann::ordered_json grants = nlohmann::ordered_json::array();
  for (const device_census::FleetGrant& g : r.grants) {
    nlohmann::ordered_json grant;
    grant["code"] = g.code;
    grant["mac"] = g.mac;
    grant["ip"] = g.ip;
    grant["minutes_used"] = g.minutes_used;
    grant["minutes_remaining"] = g.minutes_remaining;
    grants.push_back(std::move(grant));
  }
  out["grants"] = std::move(grants);
  return out;
}

}  // namespace taluvex::admin::traffic_routes

namespace taluvex::admin {

namespace {

namespace tr = traffic_routes;

// Wraps a list in an object with a single key, the form both census answers share.
web::Response one_key(const char* key, nlohmann::ordered_json value) {
  nlohmann::ordered_json body;
  body[key] = std::move(value);
  return web::json({200, std::move(body)});
}

web::Response api_wan_throughput(Call&) {
  return web::json({200, health::to_json(health::get_wan_throughput())});
}

// The status is passed on as it comes, with no to_json step like the one the throughput needs.
web::Response api_network_status(Call&) { return web::json({200, health::get_network_status()}); }

// The reading's text, written once for every poll it answers.
web::Response api_traffic(Call&) {
  web::Response response;
  const auto table = client_throughput::get_client_throughput();
  // The aliasing constructor of shared_ptr points at the body but shares ownership of the whole
  // table. The text is sent without a copy and stays alive until the response lets go of it, even
  // if a newer table has replaced this one.
  response.shared_body = std::shared_ptr<const std::string>(table, &table->body);
  // Set by hand, since this response is not built by web::json.
  response.set_header("Content-Type", "application/json");
  return response;
}

web::Response traffic_page(Call& call) {
  return render(
      call, "traffic.html",
      page_context(call, {{"title", "Traffic \u2014 Taluvex Admin"}, {"current_page", "traffic"}}));
}

web::Response api_device_census(Call&) {
  // A function-local static is constructed once, on the first request, even when several arrive
  // together, and all later requests share it.
  static SharedReading<std::vector<device_census::Device>> census(tr::CENSUS_MAX_AGE_NS);
  // The age is measured on the monotonic clock, so setting the system time neither expires the
  // reading nor prolongs it. The previous list is ignored because each census is complete in
  // itself.
  const auto devices = census.get(
      clock::monotonic_ns(),
      [](const std::vector<device_census::Device>*) { return device_census::list_devices(); });
  // Starts as an array so that an empty census is sent as [] and not null.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const device_census::Device& d : *devices) rows.push_back(tr::to_json(d));
  return one_key("devices", std::move(rows));
}

// Callers during a poll of the boards wait for it and share its answer, so that several open
// network pages do not multiply the boards' time-outs; nothing is kept after it.
web::Response api_network_remote_vendos(Call&) {
  static SharedReading<std::vector<device_census::FleetRecord>> fleet(0);
  // The pointer keeps this answer alive while the rows are built from it, although the reading is
  // not kept for later callers.
  const auto records =
      fleet.get(clock::monotonic_ns(), [](const std::vector<device_census::FleetRecord>*) {
        return device_census::sub_vendo_fleet();
      });
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const device_census::FleetRecord& r : *records) rows.push_back(tr::to_json(r));
  return one_key("remote_vendos", std::move(rows));
}

}  // namespace

// Each handler is entered under the text of its own function name. The functions sit in an unnamed
// namespace, so this table is the way other code gets at them, and a new handler needs its line
// here.
void add_traffic_handlers(Handlers& handlers) {
  handlers.emplace("api_wan_throughput", api_wan_throughput);
  handlers.emplace("api_network_status", api_network_status);
  handlers.emplace("api_traffic", api_traffic);
  handlers.emplace("traffic_page", traffic_page);
  handlers.emplace("api_device_census", api_device_census);
  handlers.emplace("api_network_remote_vendos", api_network_remote_vendos);
}

}  // namespace taluvex::admin
