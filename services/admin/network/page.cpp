/*
 * Builds the network page's context and ties the route names to the functions that do the work. A
 * request that changes the network goes through networked, which trades the gate for the network
 * lock while the route runs, then hands its Outcome to answer once the gate is back. Routes that
 * only store a record or read a value skip that trade. A flash or error outcome travels as a key
 * in the page's query, and network_page reads it back to decide where the message is shown.
 */
#include "admin/network/page.hpp"

#include <array>

#include "admin/frame/handlers.hpp"
#include "admin/frame/page.hpp"
#include "admin/network/dhcp_reservations.hpp"
#include "admin/network/lan_change.hpp"
#include "admin/network/lan_summaries.hpp"
#include "admin/network/lock.hpp"
#include "admin/network/segments.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"

namespace taluvex::admin::network {

namespace {

// Shows a dash for a failed read, while a stored empty text stays empty.
nlohmann::json text_or_unreadable(const char* key) {
  const std::optional<std::string> value = settings_store::read_text(key);
  return value ? *value : lan::UNREADABLE;
}

}  // namespace

// Each block does its own reads and carries its own failure, so one unreadable setting leaves the
// rest of the page usable.
nlohmann::json page_context() {
  nlohmann::json context = {{"title", "Network \u2014 Taluvex Admin"}, {"current_page", "network"}};
  const std::optional<std::vector<SegmentRow>> rows = segment_rows();
  nlohmann::json segments = nlohmann::json::array();
  // Unreadable rows give the same empty array as no segments at all; segments_readable below tells
  // the two apart.
  for (const SegmentRow& row : rows.value_or(std::vector<SegmentRow>{})) {
    nlohmann::json entry = to_json(row);
    // The pool's addresses as the operator reads them: the subnet's first three parts before
    // each octet field.
    entry["pool_prefix"] = row.gateway.substr(0, row.gateway.rfind('.') + 1);
    // Devices the box sees on the segment now, paying or not.
    entry["online_text"] = text::count_of(row.online, "device", "devices");
    segments.push_back(std::move(entry));
  }
  context["segments"] = segments;
  context["segments_readable"] = rows.has_value();
  const std::optional<ipv4::Network> primary = lan::read_network();
  context["primary_subnet"] = primary ? primary->to_string() : lan::UNREADABLE;
  context["rosapi_user"] = text_or_unreadable("rosapi_user");
  // When it cannot be told whether the password is the shipped one, the page makes no claim that
  // it is.
  context["rosapi_pass_shipped"] = settings_store::rosapi_password_is_shipped().value_or(false);
  // The flag is shown as off when unreadable, so walled_garden_readable must be checked before
  // walled_garden_enabled is believed.
  const std::optional<bool> garden = settings_store::read_flag("walled_garden_enabled");
  context["walled_garden_readable"] = garden.has_value();
  context["walled_garden_enabled"] = garden.value_or(false);
  context["walled_garden_domains"] = text_or_unreadable("walled_garden_domains");
  // Kept in a variable because it feeds both the data block and the port choices; a second call
  // could see another set of ports and disagree with the first.
  const lan::InterfacesSummary ifaces = lan::interfaces_summary();
  context["data"] = {{"lan", lan::to_json(lan::lan_subnet_summary())},
                     {"lan_dns", lan::to_json(lan::lan_dns_summary())},
                     {"lan_dhcp", lan::to_json(lan::lan_dhcp_summary())},
                     {"ifaces", lan::to_json(ifaces)}};
  // The port picker's options, the configured port selected.
  nlohmann::json choices = nlohmann::json::array();
  // The names come from candidates, to which interfaces_summary adds the configured port, so one
  // is selected whenever that port was read. Otherwise intent is a dash and no option matches.
  for (const std::string& name : ifaces.candidates) {
    choices.push_back({{"name", name}, {"selected", name == ifaces.intent}});
  }
  context["port_choices"] = choices;
  return context;
}

// Leaves an audit record only when there is a password to hand out; a failed read reveals nothing
// and records nothing. The record names the action, not the password.
std::optional<std::string> reveal_rosapi_password(const Caller& caller) {
  std::optional<std::string> password = settings_store::read_text("rosapi_pass");
  if (password) record(caller, "network.api-credentials.reveal", "network");
  return password;
}

// --- the routes on the web frame ---

namespace {

// An empty peer address becomes none, so the caller is recorded as unknown instead of as an empty
// text.
Caller caller_of(const Call& call) {
  const std::string& peer = call.request.peer_address;
  return {peer.empty() ? std::nullopt : std::optional<std::string>(peer)};
}

// Flash and error outcomes lead back to PAGE_PATH with their key and detail in the query, while a
// page outcome is rendered at once with its own context.
web::Response answer(Call& call, const Outcome& outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::flash:
      return admin::flash(PAGE_PATH, outcome.key, detail_query(outcome));
    case Outcome::Kind::error:
      return admin::error(PAGE_PATH, outcome.key, detail_query(outcome));
    case Outcome::Kind::page:
      break;
  }
  return render(call, outcome.page, admin::page_context(call, outcome.context));
}

// A route that rewrites dnsmasq, the ruleset or NetworkManager profiles (or waits on what
// does): under the network lock, without the gate.
template <typename Route>
web::Response networked(Call& call, Route route) {
  // Declared outside the inner block so that the result outlives the turn.
  Outcome outcome;
  {
    // The turn must end before answer runs: its destructor frees the network lock and then takes
    // the gate back, so the response is built under the gate and a slow render does not hold up
    // other network changes.
    NetworkTurn turn(call.gate);
    // The route runs to its end here, which is why the handlers' lambdas may capture the call and
    // its fields by reference.
    outcome = route(caller_of(call));
  }
  return answer(call, outcome);
}

web::Response network_page(Call& call) {
  nlohmann::json own = page_context();
  // Without an error in the query the key is empty, and error_places then marks no place.
  const std::optional<std::string> key = web::field(call.request.query, "error");
  own["error_at"] = error_places(key.value_or(""));
  // The template's sections take any text as true: flags say what to show.
  own["flash_shown"] =
      messages::SYSTEM_FLASH_MESSAGES().text(web::field(call.request.query, "flash")).has_value();
  const nlohmann::json& pending = own["data"]["lan"]["pending"];
  // The pending entry is null when no change waits, and value() throws on anything but an object,
  // so is_object has to come first. A pending port change has an empty new_sbc_ip and does not
  // count.
  const bool subnet_pending = pending.is_object() && !pending.value("new_sbc_ip", "").empty();
  own["subnet_pending"] = subnet_pending;
  // own is moved away here, so pending, which refers into it, must not be used after this.
  return render(call, NETWORK_TEMPLATE,
                admin::page_context(call, messages::Page::network, std::move(own)));
}

web::Response rosapi_password(Call& call) {
  const std::optional<std::string> password = reveal_rosapi_password(caller_of(call));
  web::Response response = password ? web::json({200, {{"ok", true}, {"password", *password}}})
                                    : web::json(web::error_answer(500, "server"));
  // Set on the failure answer as well as on the one with the password, so that no browser or proxy
  // keeps either.
  response.set_header("Cache-Control", "no-store");
  return response;
}

// The four caps of the bandwidth form, in BW_KEYS order.
std::array<CapField, 4> caps_of(const web::Bound& f) {
  // The four entries share one type, so swapping two would still compile and would apply, say, an
  // upload cap to downloads.
  return {CapField{f.text("per_client_down_value"), f.text("per_client_down_unit")},
          CapField{f.text("per_client_up_value"), f.text("per_client_up_unit")},
          CapField{f.text("total_down_value"), f.text("total_down_unit")},
          CapField{f.text("total_up_value"), f.text("total_up_unit")}};
}

}  // namespace

// Chooses the forms beside which an error is shown by the prefix of its key, so a new key must
// start with its form's prefix to appear there. A lan_change_ key marks both the subnet and the
// port form, as either kind of change can raise it.
nlohmann::json error_places(std::string_view key) {
  // A key without a text shows nowhere.
  if (!messages::SYSTEM_ERROR_MESSAGES().text(std::string(key))) key = {};
  // Refers to key after it may have been emptied above; an empty key starts with none of the
  // prefixes, so every place is false.
  const auto starts = [&](std::string_view prefix) { return key.starts_with(prefix); };
  nlohmann::json at = {{"subnet", starts("lan_subnet_") || starts("lan_change_")},
                       {"port", starts("lan_iface_") || starts("lan_change_")},
                       {"pool", starts("dhcp_")},
                       {"reservation", starts("res_")},
                       {"lease", starts("lease_")},
                       {"segment", starts("seg_")}};
  bool placed = false;
  // Runs before top is added, so that only the forms are counted. A known key that fits no form
  // goes to the top of the page, and so does not vanish; a dhcp_ key marks pool and leaves top
  // false.
  for (const auto& [form, here] : at.items()) placed = placed || here.get<bool>();
  at["top"] = !key.empty() && !placed;
  return at;
}

}  // namespace taluvex::admin::network

namespace taluvex::admin {

// The names are the link to the routes and must match them exactly. A new handler that rewrites
// dnsmasq, the ruleset or NetworkManager belongs in networked; calling its route directly would
// run it under the gate and without the network lock.
void add_network_handlers(Handlers& handlers) {
  using namespace network;
  handlers.emplace("network_page", network_page);
  handlers.emplace("system_lan_subnet", [](Call& call) {
    return networked(
        call, [&](const Caller& c) { return subnet_apply(c, call.fields.text("lan_subnet")); });
  });
  // Confirm and revert take the same lock as apply, so neither can cut into a change that is still
  // being made.
  handlers.emplace("system_lan_subnet_confirm", [](Call& call) {
    return networked(call, [](const Caller& c) { return subnet_confirm(c); });
  });
  handlers.emplace("system_lan_subnet_revert", [](Call& call) {
    return networked(call, [](const Caller& c) { return subnet_revert(c); });
  });
  handlers.emplace("network_lan_iface", [](Call& call) {
    return networked(call,
                     [&](const Caller& c) { return port_apply(c, call.fields.text("iface")); });
  });
  handlers.emplace("network_lan_iface_confirm", [](Call& call) {
    return networked(call, [](const Caller& c) { return port_confirm(c); });
  });
  handlers.emplace("system_dhcp_pool", [](Call& call) {
    // A reference into the call, valid for as long as the route runs.
    const web::Bound& f = call.fields;
    return networked(call, [&](const Caller& c) {
      return dhcp_pool(c, f.text("pool_start"), f.text("pool_end"), f.text("lease_hours"));
    });
  });
  handlers.emplace("network_res_add", [](Call& call) {
    const web::Bound& f = call.fields;
    return networked(call, [&](const Caller& c) {
      return reservation_add(c, f.text("mac"), f.text("ip"), f.text("label"));
    });
  });
  handlers.emplace("network_res_pin", [](Call& call) {
    const web::Bound& f = call.fields;
    return networked(call, [&](const Caller& c) {
      return reservation_pin(c, f.text("mac"), f.text("ip"), f.text("label"));
    });
  });
  handlers.emplace("network_res_edit", [](Call& call) {
    const web::Bound& f = call.fields;
    return networked(call, [&](const Caller& c) {
      return reservation_edit(c, f.integer("res_id"), f.text("mac"), f.text("ip"), f.text("label"));
    });
  });
  handlers.emplace("network_res_delete", [](Call& call) {
    return networked(call, [&](const Caller& c) {
      return reservation_delete(c, call.fields.integer("res_id"));
    });
  });
  handlers.emplace("network_lease_release", [](Call& call) {
    return networked(call,
                     [&](const Caller& c) { return lease_release(c, call.fields.text("mac")); });
  });
  // The VLAN is passed on as the text typed, while the routes for an existing segment take it as
  // an integer.
  handlers.emplace("network_segment_add", [](Call& call) {
    return networked(call,
                     [&](const Caller& c) { return segment_add(c, call.fields.text("vlan_id")); });
  });
  handlers.emplace("network_segment_delete", [](Call& call) {
    return networked(
        call, [&](const Caller& c) { return segment_delete(c, call.fields.integer("vlan_id")); });
  });
  handlers.emplace("network_segment_pool", [](Call& call) {
    const web::Bound& f = call.fields;
    return networked(call, [&](const Caller& c) {
      return segment_pool(c, f.integer("vlan_id"), f.text("pool_start_octet"),
                          f.text("pool_end_octet"));
    });
  });
  handlers.emplace("network_segment_bandwidth", [](Call& call) {
    const web::Bound& f = call.fields;
    return networked(call, [&](const Caller& c) {
      return segment_bandwidth(c, f.integer("vlan_id"), caps_of(f));
    });
  });
  // Only a stored flag: no rebuild, no restart, so no network lock either.
  handlers.emplace("network_segment_centralize", [](Call& call) {
    const web::Bound& f = call.fields;
    return answer(call,
                  segment_centralize(caller_of(call), f.integer("vlan_id"), f.text("enabled")));
  });
  // Only the board's record: what the router API takes from whom changes at its next request.
  handlers.emplace("network_segment_board_take", [](Call& call) {
    const web::Bound& f = call.fields;
    return answer(call, segment_board_take(caller_of(call), f.integer("vlan_id"),
                                           {f.text("refused_ip"), f.text("refused_mac")}));
  });
  handlers.emplace("network_segment_board_forget", [](Call& call) {
    const web::Bound& f = call.fields;
    return answer(call, segment_board_forget(caller_of(call), f.integer("vlan_id"),
                                             {f.text("board_ip"), f.text("board_mac")}));
  });
  // Reads a setting and writes the audit record without touching a network service, so it needs no
  // network lock.
  handlers.emplace("api_network_rosapi_password", rosapi_password);
}

}  // namespace taluvex::admin
