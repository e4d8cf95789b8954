#include "admin/network/lan_change.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "admin/frame/admin.hpp"
#include "admin/network/lan_change_seams.hpp"
#include "admin/network/lan_summaries.hpp"
#include "admin/network/overlap.hpp"
#include "admin/network/vlan_ownership.hpp"
#include "common/base/command.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/dnsmasq_apply.hpp"
#include "common/lan/lan_guard.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "common/netconf/nm.hpp"

namespace taluvex::admin::network {

namespace {

using lan_guard::PendingLanChange;

constexpr const char* SUBNET_FAILED = "lan_subnet_apply_failed";
constexpr const char* PORT_FAILED = "lan_iface_apply_failed";

// Whether the delayed shell was started (its failure logged).
bool spawn_delayed(const std::string& script, const std::string& value) {
  std::vector<std::string> argv = {"systemd-run", "--no-block", "--quiet", "--collect",
                                   std::string("--unit=") + LAN_CHANGE_UNIT};
  const std::vector<std::string> delayed =
      command::delayed_script(LAN_CHANGE_DELAY_S, script, {value});
  argv.insert(argv.end(), delayed.begin(), delayed.end());
  try {
    lan_change_seams().spawn(argv);
    return true;
  } catch (const std::exception& e) {
    logger()->error("LAN change: the delayed command could not be started: {}", e.what());
    return false;
  }
}

// Puts the stored addressing and both files back on the live subnet after an apply (or a
// revert) that cannot go on. True when the database is back (the record may go); false,
// logged, when that raised: the record then stays, so that the watchdog restores the old
// subnet.
bool roll_back(const std::string& moved_to, const std::string& live_subnet) {
  try {
    lan_layout::retarget_db(moved_to, live_subnet);
    // The live network never moved: a file that cannot be written back keeps its old text.
    dnsmasq_apply::write_only();
    nft_ruleset::write_only();
    return true;
  } catch (const std::exception& e) {
    logger()->error("lan-subnet: rollback after config-write failure also failed: {}", e.what());
    return false;
  }
}

// Whether the kernel has the address on the interface now.
bool carries(const std::string& iface, const std::string& ip) {
  const std::optional<std::vector<std::string>> live = lan::live_addresses_on(iface);
  return live && std::find(live->begin(), live->end(), ip) != live->end();
}

// Ends the change for a confirm, unless the watchdog has claimed it or its window closed in
// the meantime: the watchdog reverts it then, and a confirm that said otherwise would leave
// the operator on a LAN the box is about to leave. None when it was cleared, else the answer;
// a change that ended meanwhile (another confirm, the watchdog's finished revert) is no longer
// pending.
std::optional<Outcome> confirm_refused(const PendingLanChange& pending, const char* no_pending) {
  lan_guard::Settled settled = lan_guard::Settled::gone;
  try {
    settled = lan_guard::clear_confirmed(pending.deadline);
  } catch (const std::exception& e) {
    logger()->error("pending LAN change {} -> {} could not be cleared: {}", pending.old_value,
                    pending.new_value, e.what());
    return error("server");
  }
  switch (settled) {
    case lan_guard::Settled::cleared:
      return std::nullopt;
    case lan_guard::Settled::claimed:
    case lan_guard::Settled::expired:
      logger()->warn("LAN change confirm refused: {} -> {} is past its deadline",
                     pending.old_value, pending.new_value);
      return error("lan_change_expired");
    case lan_guard::Settled::gone:
      break;
  }
  return flash(no_pending);
}

nlohmann::json subnet_page(bool reverting, const std::string& from, const std::string& to,
                           const std::string& box) {
  return {{"title", reverting ? "Reverting LAN change \u2014 Taluvex Admin"
                              : "Applying LAN change \u2014 Taluvex Admin"},
          {"reverting", reverting},
          {"from_subnet", from},
          {"to_subnet", to},
          {"new_sbc_ip", box},
          {"new_admin_url", lan::admin_url(box, "network")},
          {"confirm_minutes", reverting ? 0 : lan::confirm_window_minutes()}};
}

// Sets the address on the LAN profile without bringing it up, so the operator's connection
// holds while NetworkManager says whether it takes the address: none when it did, else
// nmcli's first line of error.
std::optional<std::string> set_profile_address(const std::string& cidr) {
  const nm::CommandResult r =
      nm::nmcli({"connection", "modify", nm::LAN_PROFILE, "ipv4.addresses", cidr});
  if (r.exit_status == 0) return std::nullopt;
  const std::string_view first = text::first_line(r.err);
  return "NetworkManager: " +
         (first.empty() ? "exit status " + std::to_string(r.exit_status) : std::string(first));
}

}  // namespace

::taluvex::seams::Slot<LanChangeSeams> installed_seams;

void start_unit(const std::vector<std::string>& argv) {
  const command::Result r =
      command::run(argv, {.timeout = std::chrono::seconds(10), .input = {}});
  if (!r.ok()) throw std::runtime_error(r.message());
}

std::string subnet_apply_script() {
  return fmt::format(
      "{} && systemctl restart taluvex-portal && systemctl restart taluvex-admin",
      SUBNET_APPLY_PROGRAM);
}

std::string subnet_revert_script() {
  return fmt::format(
      "nmcli connection modify {0} ipv4.addresses \"$1\"; nmcli connection up {0}; systemctl "
      "reboot",
      nm::LAN_PROFILE);
}

std::string port_move_script() {
  return fmt::format("{} \"$1\" && systemctl restart taluvex-portal taluvex-admin",
                     PORT_APPLY_PROGRAM);
}

Outcome subnet_apply(const Caller& caller, std::string_view lan_subnet) {
  std::string target;
  try {
    target = settings_store::validate_lan_subnet(std::string(text::strip(lan_subnet)));
  } catch (const settings_store::ValidationError& e) {
    logger()->info("LAN subnet change rejected: {}", e.what());
    return error("lan_subnet_invalid");
  } catch (const std::exception& e) {
    logger()->error("LAN subnet validate failed: {}", e.what());
    return error("lan_subnet_invalid");
  }
  const std::optional<ipv4::Network> current = lan::read_network();
  if (!current) return error(SUBNET_FAILED);
  const std::string old_subnet = current->to_string();
  if (target == old_subnet) return error("lan_subnet_same");
  const std::optional<ipv4::Network> network = ipv4::parse_network(target, false);
  if (!network) return error("lan_subnet_invalid");
  const std::string new_sbc_ip = lan::box_address(*network);
  const networks::Check overlap = networks::first_overlap(*network, networks::Owner::lan);
  if (!overlap.readable) return error(SUBNET_FAILED);
  if (overlap.collision) {
    logger()->info("LAN subnet change rejected: {} overlaps {}", target, overlap.collision->label);
    return error("lan_subnet_overlap", overlap.collision->label);
  }

  std::optional<PendingLanChange> pending;
  if (!lan::read_pending(pending)) return error(SUBNET_FAILED);
  if (pending) return error("lan_change_pending");
  try {
    lan_guard::create(old_subnet, target, lan_guard::DEFAULT_CONFIRM_WINDOW_S);
  } catch (const std::exception& e) {
    logger()->error("lan-subnet: failed to record pending change: {}", e.what());
    return error(SUBNET_FAILED);
  }

  lan_layout::RetargetSummary moved;
  try {
    moved = lan_layout::retarget_db(old_subnet, target);
  } catch (const std::exception& e) {
    logger()->error("lan-subnet: retarget_db failed: {}", e.what());
    // A refused target or a failed read moved nothing; a failed last write may have moved
    // the pool and the reservations already.
    const bool nothing_moved = dynamic_cast<const lan_layout::RetargetReadError*>(&e) != nullptr ||
                               dynamic_cast<const std::invalid_argument*>(&e) != nullptr ||
                               dynamic_cast<const settings_store::ValidationError*>(&e) != nullptr;
    if (nothing_moved || roll_back(target, old_subnet)) lan_guard::clear();
    return error(SUBNET_FAILED);
  }

  const dnsmasq_apply::Result dns = dnsmasq_apply::write_only();
  const nft_ruleset::Result nft = nft_ruleset::write_only(new_sbc_ip);
  if (!dns.ok || !nft.ok) {
    logger()->error("lan-subnet: config write failed dns={} nft={}", dns.message, nft.message);
    if (roll_back(target, old_subnet)) lan_guard::clear();
    return error(SUBNET_FAILED);
  }

  if (const std::optional<std::string> refused = set_profile_address(new_sbc_ip + "/24")) {
    logger()->error("lan-subnet: the LAN profile refused {}: {}", new_sbc_ip, *refused);
    if (roll_back(target, old_subnet)) lan_guard::clear();
    return error(SUBNET_FAILED, *refused);
  }
  if (!spawn_delayed(subnet_apply_script(), {})) {
    const std::string old_address = lan::box_address(*current) + "/24";
    const std::optional<std::string> restore_refused = set_profile_address(old_address);
    // The profile keeps the new address until it is put back: the record stays for the
    // watchdog to revert it.
    if (restore_refused) {
      logger()->error("lan-subnet: the LAN profile could not be put back to {}: {}", old_address,
                      *restore_refused);
    }
    if (roll_back(target, old_subnet) && !restore_refused) lan_guard::clear();
    return error(SUBNET_FAILED);
  }
  record(caller, "system.lan-subnet.apply", "network", {},
         {{"old", old_subnet},
          {"new", target},
          {"new_sbc_ip", new_sbc_ip},
          {"reservations_moved", moved.reservations_moved},
          {"reservations_failed", moved.reservations_failed}});
  logger()->warn("LAN subnet apply: {} -> {} (sbc {}); awaiting operator confirm", old_subnet,
                 target, new_sbc_ip);
  return page(LAN_APPLYING_PAGE, subnet_page(false, old_subnet, target, new_sbc_ip));
}

Outcome subnet_confirm(const Caller& caller) {
  std::optional<PendingLanChange> pending;
  if (!lan::read_pending(pending)) return error("server");
  if (!pending || pending->kind != lan_guard::KIND_SUBNET) return flash("lan_subnet_no_pending");
  const std::optional<std::string> port = lan::read_port();
  if (!port) return error("server");
  const std::optional<ipv4::Network> target =
      ipv4::parse_network(text::strip(pending->new_value), false);
  const std::string iface = lan_layout::effective_iface_for(*port);
  if (!target || !carries(iface, lan::box_address(*target))) {
    logger()->warn("LAN subnet confirm refused: {} is not live on {}", pending->new_value, iface);
    return error("lan_change_not_live");
  }
  if (const std::optional<Outcome> refused = confirm_refused(*pending, "lan_subnet_no_pending")) {
    return *refused;
  }
  record(caller, "system.lan-subnet.confirm", "network", {}, {{"subnet", pending->new_value}});
  logger()->info("LAN subnet change confirmed permanent: {}", pending->new_value);
  return flash("lan_subnet_confirmed");
}

Outcome subnet_revert(const Caller& caller) {
  std::optional<PendingLanChange> pending;
  if (!lan::read_pending(pending)) return error(SUBNET_FAILED);
  if (!pending) return flash("lan_subnet_no_pending");
  // The watchdog is putting it back already.
  if (pending->claimed) return error("lan_change_expired");
  const std::string old_subnet = pending->old_value;
  const std::optional<ipv4::Network> old_network =
      pending->kind == lan_guard::KIND_SUBNET ? ipv4::parse_network(text::strip(old_subnet), false)
                                              : std::nullopt;
  if (!old_network) {
    logger()->error("lan-subnet revert: bad old subnet {}", text::repr(old_subnet));
    return error(SUBNET_FAILED);
  }
  const std::string old_sbc_ip = lan::box_address(*old_network);
  try {
    lan_layout::retarget_db(pending->new_value, old_subnet);
  } catch (const std::exception& e) {
    logger()->error("lan-subnet revert: retarget_db failed: {}", e.what());
    return error(SUBNET_FAILED);
  }
  // The box comes back from the reboot on what these files say: one that cannot be written
  // would serve the abandoned subnet there. Then nothing reboots, and the store goes back to
  // the pending change, which stays for another try or the watchdog.
  const dnsmasq_apply::Result dns = dnsmasq_apply::write_only();
  const nft_ruleset::Result nft = nft_ruleset::write_only(old_sbc_ip);
  if (!dns.ok || !nft.ok) {
    logger()->error("lan-subnet revert: config write failed dns={} nft={}", dns.message,
                    nft.message);
    roll_back(old_subnet, pending->new_value);
    return error("lan_subnet_revert_failed");
  }
  // Without the reboot the box stays live on the new subnet: the store and files go back to
  // it, and the record stays for another try, a confirm or the watchdog.
  if (!spawn_delayed(subnet_revert_script(), old_sbc_ip + "/24")) {
    roll_back(old_subnet, pending->new_value);
    return error("lan_subnet_revert_failed");
  }
  lan_guard::clear();
  record(caller, "system.lan-subnet.revert", "network", {},
         {{"back_to", old_subnet}, {"from_attempted", pending->new_value}});
  logger()->warn("LAN subnet manually reverted to {}; rebooting", old_subnet);
  return page(LAN_APPLYING_PAGE, subnet_page(true, pending->new_value, old_subnet, old_sbc_ip));
}

Outcome port_apply(const Caller& caller, std::string_view iface) {
  const std::optional<std::string> old_port = lan::read_port();
  if (!old_port) return error(PORT_FAILED);
  std::string port;
  try {
    port = settings_store::validate_iface(std::string(text::strip(iface)));
  } catch (const settings_store::ValidationError&) {
    return error("lan_iface_invalid");
  }
  if (port == *old_port) return flash("lan_iface_unchanged");
  if (port == lan_layout::TRUNK_IFACE) return error("lan_iface_is_wan");
  if (const std::size_t dot = port.rfind('.'); dot != std::string::npos) {
    const std::optional<std::int64_t> tag = nm::vlan_tag(std::string_view(port).substr(dot + 1));
    if (port.substr(0, dot) != lan_layout::TRUNK_IFACE || !tag) return error("lan_iface_invalid");
    const std::int64_t vid = *tag;
    if (vid != lan_layout::MGMT_VLAN_ID) {
      std::optional<std::string> owner;
      try {
        owner = vlans::vlan_conflict_label(vid);
      } catch (const vlans::OwnershipReadError& e) {
        logger()->error("lan-iface: VLAN {} owners unreadable: {}", vid, e.what());
        return error(PORT_FAILED);
      }
      if (owner && *owner != vlans::MANAGEMENT_LAN) return error("lan_iface_vlan_taken");
    }
  } else if (!lan_layout::iface_exists(port)) {
    return error("lan_iface_missing");
  }
  const std::optional<ipv4::Network> network = lan::read_network();
  if (!network) return error(PORT_FAILED);

  std::optional<PendingLanChange> pending;
  if (!lan::read_pending(pending)) return error(PORT_FAILED);
  if (pending) return error("lan_change_pending");
  std::int64_t deadline = 0;
  try {
    deadline = lan_guard::create(*old_port, port, lan_guard::DEFAULT_CONFIRM_WINDOW_S,
                                 lan_guard::KIND_IFACE);
  } catch (const std::exception& e) {
    logger()->error("lan-iface: could not arm the revert watchdog ({}) \u2014 refusing to apply",
                    e.what());
    return error(PORT_FAILED);
  }
  if (!spawn_delayed(port_move_script(), port)) {
    lan_guard::clear();
    return error(PORT_FAILED);
  }
  record(caller, "system.lan-iface", "network", port,
         {{"previous", *old_port}, {"deadline", deadline}});
  logger()->warn("lan-iface: moving primary LAN {} -> {}; confirm by {} or it reverts + reboots",
                 *old_port, port, deadline);
  return page(LAN_APPLYING_PAGE,
              {{"title", "Applying LAN change \u2014 Taluvex Admin"},
               {"new_admin_url", lan::admin_url(lan::box_address(*network), "network")},
               {"old_subnet", *old_port},
               {"new_subnet", port},
               {"seconds", lan_guard::DEFAULT_CONFIRM_WINDOW_S}});
}

Outcome port_confirm(const Caller& caller) {
  std::optional<PendingLanChange> pending;
  if (!lan::read_pending(pending)) return error("server");
  if (!pending || pending->kind != lan_guard::KIND_IFACE) return flash("lan_iface_no_pending");
  const std::optional<std::string> port = lan::read_port();
  const std::optional<ipv4::Network> network = lan::read_network();
  if (!port || !network) return error("server");
  if (*port != pending->new_value || !lan_layout::iface_exists(*port) ||
      !carries(*port, lan::box_address(*network))) {
    logger()->warn("LAN port confirm refused: {} is not live (lan_iface {})", pending->new_value,
                   *port);
    return error("lan_change_not_live");
  }
  if (const std::optional<Outcome> refused = confirm_refused(*pending, "lan_iface_no_pending")) {
    return *refused;
  }
  record(caller, "system.lan-iface.confirm", "network", pending->new_value);
  logger()->info("LAN interface change confirmed permanent: {}", pending->new_value);
  return flash("lan_iface_confirmed");
}

}  // namespace taluvex::admin::network
