// The wizard's WAN step: DHCP, static or PPPoE on eth0. The switch runs outside the gate and
// under the admin's network lock; the nm module's own file lock keeps it apart from any other
// process's switch. The PPPoE password reaches no audit row and no log line.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin/frame/admin.hpp"
#include "admin/frame/ipv4_forms.hpp"
#include "admin/frame/page.hpp"
#include "admin/frame/words.hpp"
#include "admin/network/lock.hpp"
#include "admin/network/overlap.hpp"
#include "admin/wizard/wizard.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/text.hpp"
#include "common/netconf/nm.hpp"

namespace taluvex::admin::wizard {

// An absent profile, address or gateway becomes JSON null and not "", so a reader can tell "none"
// from a value.
nlohmann::json wan_state_json(const nm::WanState& state) {
  const auto optional = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  return {{"profile", optional(state.profile)},
          {"mode", state.mode},
          {"address", optional(state.address)},
          {"gateway", optional(state.gateway)},
          {"dns", state.dns},
          {"link_up", state.link_up},
          {"link_state", state.link_state}};
}

namespace {

web::Response wizard_wan_page(Call& call) {
  if (auto gate = page_gate(call)) return *gate;
  nlohmann::json own;
  {
    // The nm queries run without the gate; own is local to this call, so filling it here touches
    // nothing shared.
    const web::GateRelease open(call.gate);
    const nm::WanState state = nm::wan_state();
    own["wan_state"] = wan_state_json(state);
    own["wan_words"] = {{"mode", words::wan_mode(state.mode)},
                        {"link", words::device_state(state.link_state)}};
    // Stays an empty object when there is no static profile, so the key is present either way;
    // pppoe_details below works alike.
    own["static_details"] = nlohmann::json::object();
    if (const auto details = nm::static_profile_details()) {
      own["static_details"] = {
          {"address", details->address}, {"gateway", details->gateway}, {"dns", details->dns}};
    }
    own["pppoe_details"] = nlohmann::json::object();
    if (const auto details = nm::pppoe_profile_details()) {
      own["pppoe_details"] = {{"username", details->username}};
    }
  }
  return page(call, "wan", std::move(own));
}

// The DNS field: comma-separated, each piece trimmed, empty pieces dropped.
std::vector<std::string> dns_list(std::string_view field) {
  // "a, ,b," gives "a" and "b" in that order. A blank field gives an empty list, which the static
  // mode accepts.
  std::vector<std::string> out;
  for (const std::string& piece : text::split(field, ',')) {
    const std::string_view trimmed = text::strip(piece);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

// A gateway outside the address's network is kept as on-link (reached directly on the WAN
// port, as some providers hand out): the test step says so. "" when it lies inside.
std::string off_network_gateway(const std::string& cidr, const std::string& gateway) {
  const std::optional<ipv4::Network> network = ipv4::parse_network(cidr);
  const std::optional<std::uint32_t> via = ipv4::parse_address(gateway);
  // Text that does not parse gives "" too, like a gateway inside the network: the result is a note
  // for the user, not a check of the input.
  if (!network || !via || network->contains(*via)) return {};
  return gateway + " is outside " + network->to_string();
}

// Common end of the three modes: turns the switch's result into a redirect, with an audit row on
// success only. The details go into that row as given, so a caller must leave the PPPoE password
// out of them.
web::Response applied(Call& call, const nm::SwitchResult& result, std::string_view mode,
                      const audit::Details& details, const std::string& on_link = {}) {
  if (!result.ok) {
    logger()->warn("wizard apply_{} failed: {}", mode, result.message);
    // A port held by ifupdown gets its own key, ahead of the general one, whose detail depends on
    // whether the previous WAN came back.
    if (nm::wan_held_by_ifupdown()) return refuse("wan", "wan_port_held");
    return refuse("wan", "wan_apply_failed",
                  networks::wan_switch_failure_detail(result.previous_wan_back));
  }
  audit_log(call, "wizard.wan_set", "wizard", std::string(mode), details);
  // The WAN is already switched here, so the on-link note travels to the test step as a flash and
  // refuses nothing.
  if (!on_link.empty()) return flash("/wizard/test", "gateway_on_link", {{"detail", on_link}});
  return web::see_other("/wizard/test");
}

// Each mode checks its fields, makes the switch inside a NetworkTurn and ends in applied(). The
// field checks come before the turn is taken, so a refused form neither waits for the network lock
// nor changes the WAN.
web::Response wizard_wan_apply(Call& call) {
  if (auto gate = post_gate(call)) return *gate;
  const std::string mode = text::lower(text::strip(call.fields.text("mode")));
  if (mode == "dhcp") {
    nm::SwitchResult result;
    {
      // The block ends the turn before applied() runs, so the network lock is not kept for the
      // audit row and the answer.
      const NetworkTurn turn(call.gate);
      result = nm::apply_dhcp();
    }
    return applied(call, result, mode, {});
  }
  if (mode == "static") {
    const std::string address(text::strip(call.fields.text("address")));
    const std::string gateway(text::strip(call.fields.text("gateway")));
    if (address.empty() || gateway.empty()) return refuse("wan", "static_missing");
    const std::optional<std::string> cidr = ipv4_forms::normalise_cidr(address);
    if (!cidr) return refuse("wan", "invalid_address");
    if (!ipv4_forms::is_valid_ipv4(gateway)) return refuse("wan", "invalid_gateway");
    // From here on the normalised cidr is used for this check, the switch and the on-link note, so
    // all three judge the same network.
    if (const std::optional<network::Outcome> refused =
            networks::static_wan_refused(*cidr, gateway)) {
      return refuse("wan", refused->key, refused->detail);
    }
    const std::vector<std::string> dns = dns_list(call.fields.text("dns"));
    // One bad entry refuses the whole form; it is not skipped, so the user learns of the typing
    // error.
    for (const std::string& entry : dns) {
      if (!ipv4_forms::is_valid_ipv4(entry)) return refuse("wan", "invalid_dns");
    }
    nm::SwitchResult result;
    {
      const NetworkTurn turn(call.gate);
      result = nm::apply_static(*cidr, gateway, dns);
    }
    // The audit row keeps the address as typed, only trimmed, while the switch was given the
    // normalised cidr.
    return applied(call, result, mode, {{"address", address}, {"gateway", gateway}, {"dns", dns}},
                   off_network_gateway(*cidr, gateway));
  }
  if (mode == "pppoe") {
    const std::string username(text::strip(call.fields.text("username")));
    // Not trimmed, unlike the username: blanks can be part of a password, so one made of blanks
    // alone passes the test below.
    const std::string& password = call.fields.text("password");
    if (username.empty() || password.empty()) return refuse("wan", "pppoe_missing");
    nm::SwitchResult result;
    {
      const NetworkTurn turn(call.gate);
      result = nm::apply_pppoe(username, password);
    }
    return applied(call, result, mode, {{"username", username}});
  }
  return refuse("wan", "invalid_mode");
}

}  // namespace

void add_wan_handlers(Handlers& handlers) {
  handlers.emplace("wizard_wan_page", wizard_wan_page);
  handlers.emplace("wizard_wan_apply", wizard_wan_apply);
}

}  // namespace taluvex::admin::wizard
