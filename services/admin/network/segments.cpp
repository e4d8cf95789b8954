/*
 * Turns the stored sub-vendo segments into table rows and carries out the operator's changes to
 * them. The read path takes the segments, their refusals, the online counts and the global caps
 * once, joins them per VLAN in row_of and leaves the page's wording to to_json. Adding, deleting,
 * pool and bandwidth changes keep one order: check the input, write through remote_vendos, rebuild
 * and restart the portal, record the audit entry, answer. A failed rebuild does not undo the
 * write, so the entry is recorded either way and only the answer differs. Board and centralization
 * changes are written and audited with no rebuild from here.
 */
#include "admin/network/segments.hpp"

#include <fmt/format.h>
#include <net/if.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>

#include "admin/frame/admin.hpp"
#include "admin/frame/filters.hpp"
#include "admin/network/overlap.hpp"
#include "admin/network/portal_restart.hpp"
#include "admin/network/vlan_ownership.hpp"
#include "common/base/clock.hpp"
#include "common/base/files.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/saturating.hpp"
#include "common/base/text.hpp"
#include "common/census/device_census.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/netconf/segment_vlans.hpp"
#include "common/records/cashbox_ledger.hpp"

namespace taluvex::admin::network {

namespace {

using remote_vendos::SubVendoError;

// An absent setting gives a default RawValue. A stored one keeps its own type, as the visit
// rewraps whichever alternative the variant holds, and its reading is left to bandwidth_for_vlan.
settings_store::RawValue global_cap(const char* key) {
  const std::optional<settings_store::Value> value = settings_store::get(key);
  if (!value) return {};
  return std::visit([](const auto& held) { return settings_store::RawValue(held); }, *value);
}

// An absent value is null (the template's sections take any text, even an empty one, as true).
template <typename T>
nlohmann::json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// When a board was last seen, as the page says it; null for a board not seen yet.
nlohmann::json seen_json(const std::optional<std::int64_t>& seen) {
  return seen ? nlohmann::json(filters::format_localtime(*seen)) : nlohmann::json(nullptr);
}

// The integer after the last "." of an address, or the fallback.
std::int64_t last_octet(const std::string& address, std::int64_t fallback) {
  const std::size_t dot = address.rfind('.');
  if (dot == std::string::npos) return fallback;
  return text::parse_int(std::string_view(address).substr(dot + 1)).value_or(fallback);
}

// Counts the devices that have a VLAN and the status "online". A scan that throws gives an empty
// map, which row_of reads as 0 online for each segment: the table is still shown without the
// counts.
std::map<std::int64_t, std::int64_t> online_by_vlan() {
  std::map<std::int64_t, std::int64_t> online;
  try {
    for (const device_census::Device& device : device_census::list_devices()) {
      if (device.vlan && device.status == "online") ++online[*device.vlan];
    }
  } catch (const std::exception&) {
    online.clear();
  }
  return online;
}

// nmcli's success is not the interface: where the kernel cannot make the VLAN (no 802.1Q, the
// trunk gone) NetworkManager may still answer that the profile is up, and then DHCP is served
// on nothing. Up is the interface's own flag, as the kernel shows it; flags that cannot be read
// are not up.
IfaceState iface_state(const std::string& iface) {
  // Existence is tested first because an absent interface has no flags file either, and the catch
  // below would report it as down instead of missing.
  if (!lan_layout::iface_exists(iface)) return IfaceState::missing;
  try {
    // The kernel writes the flags as hexadecimal text, and base 16 accepts the 0x prefix: 0x1003
    // has the IFF_UP bit (0x1) set and is up, 0x1002 is down. Text that is no number makes stoul
    // throw and ends as down.
    const std::string flags =
        files::read_all(std::filesystem::path("/sys/class/net") / iface / "flags");
    const bool up = (std::stoul(std::string(text::strip(flags)), nullptr, 16) & IFF_UP) != 0;
    return up ? IfaceState::up : IfaceState::down;
  } catch (const std::exception&) {
    return IfaceState::down;
  }
}

// These words reach both the page and the cause told after an add.
const char* iface_state_word(IfaceState state) {
  switch (state) {
    case IfaceState::up:
      return "up";
    case IfaceState::down:
      return "down";
    case IfaceState::missing:
      break;
  }
  return "missing";
}

// Joins one stored segment with the data fetched once for the whole table. A VLAN that forms no
// subnet throws std::invalid_argument from here, and segment_rows then drops this row alone.
SegmentRow row_of(const remote_vendos::Segment& stored, const remote_vendos::CapDefaults& defaults,
                  const std::map<std::int64_t, std::int64_t>& online,
                  const std::vector<remote_vendos::Refusal>& refusals) {
  const std::int64_t vlan = stored.vlan;
  SegmentRow row;
  row.vlan = vlan;
  row.subnet = remote_vendos::subnet_for_vlan(vlan);
  row.gateway = remote_vendos::gateway_for_vlan(vlan);
  row.iface = remote_vendos::vlan_iface(vlan);
  row.iface_state = iface_state(row.iface);
  std::tie(row.pool_start, row.pool_end) = remote_vendos::pool_for_vlan(stored);
  // The octets are cut from the addresses pool_for_vlan gave, not from the stored fields, which
  // may be unset. The octets and the addresses of a row therefore describe the same pool.
  row.pool_start_octet = last_octet(row.pool_start, remote_vendos::POOL_FIRST_OCTET);
  row.pool_end_octet = last_octet(row.pool_end, remote_vendos::POOL_LAST_OCTET);
  if (const auto it = online.find(vlan); it != online.end()) row.online = it->second;

  const remote_vendos::Caps caps = remote_vendos::bandwidth_for_vlan(stored, defaults);
  // Both arrays must stay in BW_KEYS order: the loop pairs them by index and to_json names them by
  // that index, so two swapped entries would show one cap under another's name.
  const std::array<std::int64_t, 4> effective = {caps.per_client_down_kbps, caps.per_client_up_kbps,
                                                 caps.total_down_kbps, caps.total_up_kbps};
  const std::array<std::optional<std::int64_t>, 4> own = {
      stored.bw_per_client_down_kbps, stored.bw_per_client_up_kbps, stored.bw_total_down_kbps,
      stored.bw_total_up_kbps};
  for (std::size_t i = 0; i < row.bw.size(); ++i) {
    // A segment without its own value still shows what applies to it: with none stored and 5000
    // kbps in effect, custom is false, effective is 5000 kbps and the override is none.
    row.bw[i] = {own[i].has_value(), kbps_display(effective[i]),
                 own[i] ? std::optional(kbps_display(*own[i])) : std::nullopt};
  }
  row.centralize_vouchers = stored.centralize_vouchers != 0;
  // A blank address counts as no board. The time of forgetting is copied only in that case, so a
  // row never carries both a board and a forgotten mark.
  if (stored.esp_ip && !text::strip(*stored.esp_ip).empty()) {
    row.board = std::string(text::strip(*stored.esp_ip));
    row.board_mac = stored.esp_mac;
    row.board_seen = stored.esp_seen_at;
  } else {
    row.board_forgotten = stored.esp_forgotten_at;
  }
  std::vector<remote_vendos::Refusal> listed;
  for (const remote_vendos::Refusal& refused : refusals) {
    if (refused.vlan != vlan) continue;
    // One on the pool never displaces a board kept outside it.
    const bool takeable = !(row.board && !remote_vendos::in_pool(stored, *row.board) &&
                            remote_vendos::in_pool(stored, refused.ip));
    // With a pool of .50 to .200 and the board at .10, a refused device at .60 cannot be taken but
    // one at .11 can. With no board, or with a board inside the pool, each refused device can be
    // taken.
    row.refused.push_back({refused.ip, refused.mac, refused.at, takeable});
    listed.push_back(refused);
  }
  // Only this VLAN's refusals are handed over, with the present time, so devices trying on another
  // segment do not fill this one's list.
  row.refused_full = remote_vendos::refusals_full(listed, clock::now_unix());
  return row;
}

// The rebuild and the portal restart every segment change that reaches the data plane ends
// with; whether the rebuild worked (its failure logged as "<what>: VLAN <v> rebuild_all
// failed: ..."). reported_down: the VLAN whose interface the change has just told is not up.
bool rebuild_and_restart(const char* what, std::int64_t vlan,
                         std::optional<std::int64_t> reported_down = std::nullopt) {
  const nm::Result rebuilt = remote_vendos::rebuild_all(reported_down);
  if (!rebuilt.ok) {
    logger()->warn("{}: VLAN {} rebuild_all failed: {}", what, vlan, rebuilt.message);
  }
  // The restart follows a failed rebuild too: it may have loaded the ruleset before it failed, and
  // the firewall state emptied by that comes back only when the portal starts. The return value
  // speaks of the rebuild alone.
  restart_portal_after_rebuild();
  return rebuilt.ok;
}

// The segment a route acts on: the row, or the answer when there is none or it cannot be read.
struct Found {
  // find_segment sets exactly one of the two. Callers return the answer when there is one, and may
  // dereference the row only after that check.
  std::optional<remote_vendos::Segment> row;
  std::optional<Outcome> answer;
};
// A missing segment has the same answer for each route, while failure_key lets a route name its
// own error for a store that cannot be read.
Found find_segment(std::int64_t vlan, const char* failure_key) {
  try {
    std::optional<remote_vendos::Segment> row = remote_vendos::find(vlan);
    if (!row) return {std::nullopt, error("seg_not_found")};
    return {std::move(row), std::nullopt};
  } catch (const std::exception& e) {
    logger()->error("segment {}: store unreadable: {}", vlan, e.what());
    return {std::nullopt, error(failure_key)};
  }
}

// What the segment's coin box took since its last collection, in pesos; none when that
// cannot be read. Deleting the segment takes its box off the collections page, and with it
// the only place those takings are counted.
std::optional<std::int64_t> uncollected_pesos(const remote_vendos::Segment& segment) {
  // None stands for two failures: a LedgerReadError, and totals that come back empty. Both are
  // logged, and segment_delete refuses on none, so an unreadable ledger is not mistaken for an
  // empty box.
  try {
    const std::optional<cashbox_ledger::Collection> last =
        cashbox_ledger::last_collection(cashbox_ledger::device_key_for_vlan(segment.vlan));
    const std::optional<cashbox_ledger::Totals> held = cashbox_ledger::uncollected_totals(
        segment.vlan, segment.centralize_vouchers != 0, last);
    if (held) return held->coin_pesos + held->custom_pesos;
    logger()->error("segment delete: VLAN {} takings unreadable", segment.vlan);
  } catch (const cashbox_ledger::LedgerReadError& e) {
    logger()->error("segment delete: VLAN {} collections unreadable: {}", segment.vlan, e.what());
  }
  return std::nullopt;
}

// The operator's change of a segment's board (`what`: "take" or "forget") for the device the
// page showed, audited as network.segment.board.<what> with its address and MAC.
Outcome board_change(const Caller& caller, std::int64_t vlan, const ShownDevice& device,
                     const char* what, const char* done_key,
                     const std::function<remote_vendos::BoardChange(const std::string&,
                                                                    const std::string&)>& change) {
  // The address is trimmed and the MAC trimmed and lowered before the change is tried, so the
  // store and the audit entry get the same text whatever case or spacing the form sent.
  const std::string ip(text::strip(device.ip));
  const std::string mac = text::lower(text::strip(device.mac));
  remote_vendos::BoardChange outcome{};
  try {
    outcome = change(ip, mac);
  } catch (const std::exception& e) {
    logger()->error("segment {}: board {} failed: {}", vlan, what, e.what());
    return error("seg_board_failed");
  }
  // Only done leaves the switch. The other results return before the audit entry, which therefore
  // stands for a change that was made.
  switch (outcome) {
    case remote_vendos::BoardChange::no_segment:
      return error("seg_not_found");
    case remote_vendos::BoardChange::changed:
      return error("seg_board_changed");
    case remote_vendos::BoardChange::in_pool:
      return error("seg_board_in_pool");
    case remote_vendos::BoardChange::done:
      break;
  }
  // An empty MAC is recorded as an absent value, not as empty text.
  record(caller, std::string("network.segment.board.") + what, "segment", vlan,
         {{"board", ip},
          {"mac", mac.empty() ? std::optional<std::string>() : std::optional<std::string>(mac)}});
  return flash(done_key);
}

}  // namespace

std::optional<std::vector<SegmentRow>> segment_rows() {
  std::vector<remote_vendos::Segment> stored;
  std::vector<remote_vendos::Refusal> refusals;
  try {
    stored = remote_vendos::read_all();
    // Both reads share one try: when the refusals cannot be read the whole table is reported
    // unreadable, since rows without them would look as if no device had been refused.
    if (!stored.empty()) refusals = remote_vendos::read_refusals();
  } catch (const std::exception& e) {
    logger()->error("segment rows: store unreadable: {}", e.what());
    return std::nullopt;
  }
  std::vector<SegmentRow> rows;
  if (stored.empty()) return rows;
  const std::map<std::int64_t, std::int64_t> online = online_by_vlan();
  // Read once ahead of the loop, so that all rows inherit from the same values. The fields are
  // filled by position: per client down and up, then total down and up.
  const remote_vendos::CapDefaults defaults{global_cap("portal_bandwidth_per_client_down_kbps"),
                                            global_cap("portal_bandwidth_per_client_up_kbps"),
                                            global_cap("portal_bandwidth_total_wan_down_kbps"),
                                            global_cap("portal_bandwidth_total_wan_up_kbps")};
  for (const remote_vendos::Segment& segment : stored) {
    try {
      // Only std::invalid_argument costs a single row; an exception of another kind leaves this
      // function and the caller gets no table.
      rows.push_back(row_of(segment, defaults, online, refusals));
    } catch (const std::invalid_argument&) {
      // A hand-edited VLAN that forms no 10.0.<vlan>.0/24: left out, the page still renders.
    }
  }
  return rows;
}

nlohmann::json to_json(const SegmentRow& row) {
  nlohmann::json bw = nlohmann::json::object();
  for (std::size_t i = 0; i < BW_KEYS.size(); ++i) {
    const CapView& cap = row.bw[i];
    // The override is null for an inherited cap while effective is filled in both cases, so the
    // page can show the value in force beside an empty field.
    bw[BW_KEYS[i]] = {
        {"custom", cap.custom},
        {"effective", to_json(cap.effective)},
        {"override", cap.override_kbps ? to_json(*cap.override_kbps) : nlohmann::json(nullptr)}};
  }
  nlohmann::json refused = nlohmann::json::array();
  for (const RefusedView& device : row.refused) {
    refused.push_back({{"ip", device.ip},
                       {"mac", device.mac},
                       {"at", filters::format_localtime(device.at)},
                       {"takeable", device.takeable}});
  }
  // iface_state and iface_up come from the same reading of the interface, so the word and the yes
  // or no cannot disagree.
  return {
      {"vlan", row.vlan},
      {"subnet", row.subnet},
      {"gateway", row.gateway},
      {"iface", row.iface},
      {"iface_state", iface_state_word(row.iface_state)},
      {"iface_up", row.iface_state == IfaceState::up},
      {"pool_start", row.pool_start},
      {"pool_end", row.pool_end},
      {"pool_start_octet", row.pool_start_octet},
      {"pool_end_octet", row.pool_end_octet},
      {"online", row.online},
      {"bw", bw},
      {"centralize_vouchers", row.centralize_vouchers},
      {"board", row.board ? nlohmann::json{{"ip", *row.board},
                                           {"mac", optional_json(row.board_mac)},
                                           {"seen", seen_json(row.board_seen)}}
                          : nlohmann::json(nullptr)},
      {"board_forgotten",
       row.board_forgotten ? nlohmann::json{{"at", filters::format_localtime(*row.board_forgotten)}}
                           : nlohmann::json(nullptr)},
      // A full list takes no new device while those listed keep trying: the board may be one.
      {"board_refused", refused.empty()
                            ? nlohmann::json(nullptr)
                            : nlohmann::json{{"devices", refused}, {"full", row.refused_full}}}};
}

// The checks that refuse an add come first and write nothing: the VLAN id, its other owners, then
// its network. Once create_sub has stored the row it stays, whatever becomes of the interface or
// the rebuild.
Outcome segment_add(const Caller& caller, std::string_view vlan_id) {
  std::int64_t vlan = 0;
  try {
    vlan = remote_vendos::validate_vlan(std::string(vlan_id));
  } catch (const SubVendoError& e) {
    // The range has its own message; each other reason of the validation is told as an invalid id.
    return error(text::lower(e.reason()) == "vlan_out_of_range" ? "seg_vlan_range"
                                                                : "seg_vlan_invalid");
  }
  try {
    // Owners that cannot be read refuse the add just as a conflict does, because a VLAN already in
    // use could otherwise go unnoticed.
    if (vlans::vlan_conflict_label(vlan, false, true)) return error("seg_vlan_conflict");
  } catch (const vlans::OwnershipReadError& e) {
    logger()->error("segment add: VLAN {} owners unreadable: {}", vlan, e.what());
    return error("seg_create_failed");
  }
  // Segments of other VLANs never overlap each other: their own networks are not checked.
  const networks::Check overlap = networks::first_overlap(
      *ipv4::parse_network(remote_vendos::subnet_for_vlan(vlan)), networks::Owner::segments);
  if (!overlap.readable) return error("seg_create_failed");
  if (overlap.collision) {
    // An overlap with the primary LAN has a message of its own; another owner is named by its
    // label.
    if (overlap.collision->owner == networks::Owner::lan) return error("seg_overlap");
    return error("seg_network_taken", overlap.collision->label);
  }

  // Failure takes two forms. A SubVendoError ends the add here, while a result that is not ok lets
  // it go on, because the row is stored and the rebuild tries the interface again.
  nm::Result brought_up;
  try {
    brought_up = remote_vendos::create_sub(vlan);
  } catch (const SubVendoError& e) {
    return error(text::lower(e.reason()) == "vlan_taken" ? "seg_vlan_taken" : "seg_create_failed");
  }
  // NetworkManager's refusal is told here once, and the rebuild's retry that fails the same way
  // is no news.
  if (!brought_up.ok) {
    logger()->warn("segment add: VLAN {} row persisted but iface-up failed: {}", vlan,
                   brought_up.message);
  }
  const std::string iface = remote_vendos::vlan_iface(vlan);
  const bool rebuilt = rebuild_and_restart(
      "segment add", vlan, brought_up.ok ? std::nullopt : std::optional<std::int64_t>(vlan));
  // Recorded before the outcome is judged: the segment now exists even if its interface is down or
  // the rebuild failed.
  record(caller, "network.segment.add", "segment", vlan,
         {{"subnet", remote_vendos::subnet_for_vlan(vlan)}, {"iface", iface}});
  // The rebuild tries the interface again: whether the segment serves is judged after it, and
  // why not in the words of whatever refused it.
  const IfaceState state = iface_state(iface);
  std::string cause;
  // An interface that is up leaves the cause empty, even if the first attempt was refused and the
  // rebuild succeeded. If it is still not up, a refusal gives NetworkManager's message, and an
  // accepted profile gives the observed state, such as the interface's name followed by "is
  // missing".
  if (state != IfaceState::up && !brought_up.ok) {
    cause = brought_up.message.empty() ? "NetworkManager gave no reason" : brought_up.message;
  } else if (state != IfaceState::up) {
    cause = iface + " is " + iface_state_word(state);
    logger()->warn("segment add: VLAN {} profile brought up, but {}", vlan, cause);
  }
  // A failed rebuild takes precedence over an interface that is not up, whose cause is then left
  // out of the answer.
  if (!rebuilt) return error("seg_rebuild_failed");
  return cause.empty() ? flash("seg_added") : flash("seg_added_iface_down", cause);
}

Outcome segment_delete(const Caller& caller, std::int64_t vlan) {
  Found found = find_segment(vlan, "seg_create_failed");
  if (found.answer) return *found.answer;
  // The takings are checked before anything is removed, and an unknown sum stops the delete as a
  // positive one does, though with a general error instead of an amount.
  const std::optional<std::int64_t> uncollected = uncollected_pesos(*found.row);
  if (!uncollected) return error("seg_create_failed");
  // With 120 coin pesos and 30 custom pesos the sum is 150 and the answer carries that amount
  // behind the peso sign. A sum of zero lets the delete go on.
  if (*uncollected > 0) return error("seg_uncollected", fmt::format("\u20b1{}", *uncollected));
  try {
    remote_vendos::delete_sub(vlan);
  } catch (const SubVendoError& e) {
    // The segment was found above but can be gone by now, for instance through a second post of
    // the same form; that is told as not found and not as a failure.
    return error(text::lower(e.reason()) == "not_found" ? "seg_not_found" : "seg_create_failed");
  }
  const bool rebuilt = rebuild_and_restart("segment delete", vlan);
  // The row read before the delete is still held here, so the audit entry can name the subnet
  // after the store has lost it. A row with no stored subnet gets the one derived from its VLAN.
  const std::string& stored_subnet = found.row->subnet;
  record(caller, "network.segment.delete", "segment", vlan,
         {{"subnet", stored_subnet.empty() ? remote_vendos::subnet_for_vlan(vlan) : stored_subnet},
          {"iface", remote_vendos::vlan_iface(vlan)}});
  if (!rebuilt) return error("seg_rebuild_failed");
  return flash("seg_deleted");
}

Outcome segment_pool(const Caller& caller, std::int64_t vlan, std::string_view start_octet,
                     std::string_view end_octet) {
  Found found = find_segment(vlan, "seg_pool_apply_failed");
  if (found.answer) return *found.answer;
  const std::optional<std::int64_t> start = text::parse_int(start_octet);
  const std::optional<std::int64_t> end = text::parse_int(end_octet);
  // Both octets must be numbers before either is compared, as the range and order checks below
  // dereference them.
  if (!start || !end) return error("seg_pool_invalid");
  const auto in_range = [](std::int64_t octet) {
    return remote_vendos::POOL_MIN_OCTET <= octet && octet <= remote_vendos::POOL_MAX_OCTET;
  };
  if (!in_range(*start) || !in_range(*end)) return error("seg_pool_range");
  // Equal bounds are accepted as a pool of one address. 50 to 99 passes and is recorded with size
  // 99 - 50 + 1 = 50.
  if (*end < *start) return error("seg_pool_reversed");
  try {
    remote_vendos::set_pool(vlan, start, end);
  } catch (const SubVendoError& e) {
    return error(text::lower(e.reason()) == "vlan_not_found" ? "seg_not_found"
                                                             : "seg_pool_apply_failed");
  }
  const bool rebuilt = rebuild_and_restart("segment pool", vlan);
  // The new bounds are laid over a copy of the row read before the write, so pool_for_vlan can
  // turn them into the addresses for the audit entry without another read of the store.
  remote_vendos::Segment stored = *found.row;
  stored.pool_start_octet = start;
  stored.pool_end_octet = end;
  const auto [first, last] = remote_vendos::pool_for_vlan(stored);
  record(caller, "network.segment.pool", "segment", vlan,
         {{"pool_start", first}, {"pool_end", last}, {"size", *end - *start + 1}});
  if (!rebuilt) return error("seg_rebuild_failed");
  return flash("seg_pool_applied");
}

Outcome segment_bandwidth(const Caller& caller, std::int64_t vlan,
                          const std::array<CapField, 4>& caps) {
  Found found = find_segment(vlan, "seg_bw_apply_failed");
  if (found.answer) return *found.answer;
  // All four fields are parsed before anything is stored, so one bad cap refuses the whole form
  // and leaves the segment's caps as they were.
  std::array<std::optional<std::int64_t>, 4> kbps;
  for (std::size_t i = 0; i < caps.size(); ++i) {
    const ParsedCap parsed = parse_cap(caps[i].value, caps[i].unit);
    if (parsed.error) return error(*parsed.error);
    kbps[i] = parsed.kbps;
  }
  try {
    // The four caps are passed as one full set in BW_KEYS order. A field left blank or 0 arrives
    // as none, which makes the segment inherit that global cap.
    remote_vendos::set_bandwidth(vlan, kbps[0], kbps[1], kbps[2], kbps[3]);
  } catch (const SubVendoError& e) {
    return error(text::lower(e.reason()) == "vlan_not_found" ? "seg_not_found"
                                                             : "seg_bw_apply_failed");
  }
  const bool rebuilt = rebuild_and_restart("segment bandwidth", vlan);
  audit::Details details;
  // Caps that are none are recorded too, so the entry shows the whole set the form asked for and
  // not just the limits it gave.
  for (std::size_t i = 0; i < kbps.size(); ++i) details.emplace_back(BW_KEYS[i], kbps[i]);
  record(caller, "network.segment.bandwidth", "segment", vlan, details);
  if (!rebuilt) return error("seg_rebuild_failed");
  // Only four empty caps count as a reset; one cap of 5000 kbps with three blanks is answered as
  // applied.
  const bool cleared = !kbps[0] && !kbps[1] && !kbps[2] && !kbps[3];
  return flash(cleared ? "seg_bw_reset" : "seg_bw_applied");
}

Outcome segment_board_take(const Caller& caller, std::int64_t vlan, const ShownDevice& device) {
  return board_change(caller, vlan, device, "take", "seg_board_taken",
                      [vlan](const std::string& ip, const std::string& mac) {
                        // The lambda uses the arguments board_change hands it, already trimmed and
                        // lowered, and not the raw fields of device.
                        return remote_vendos::take_refused_board(vlan, ip, mac);
                      });
}

Outcome segment_board_forget(const Caller& caller, std::int64_t vlan, const ShownDevice& device) {
  return board_change(caller, vlan, device, "forget", "seg_board_forgotten",
                      [vlan](const std::string& ip, const std::string& mac) {
                        return remote_vendos::forget_board(vlan, ip, mac, clock::now_unix());
                      });
}

Outcome segment_centralize(const Caller& caller, std::int64_t vlan, std::string_view enabled) {
  Found found = find_segment(vlan, "seg_create_failed");
  if (found.answer) return *found.answer;
  const std::string word = text::lower(text::strip(enabled));
  // Surrounding spaces and case do not matter, so " Yes " turns it on. Any other word, and an
  // empty value, turns it off instead of being refused.
  const bool on = word == "on" || word == "1" || word == "true" || word == "yes";
  try {
    remote_vendos::set_centralize_vouchers(vlan, on);
  } catch (const SubVendoError& e) {
    return error(e.reason() == "not_found" ? "seg_not_found" : "seg_create_failed");
  }
  record(caller, "network.segment.centralize", "segment", vlan, {{"enabled", on}});
  return flash(on ? "seg_centralize_on" : "seg_centralize_off");
}

ParsedCap parse_cap(std::string_view value, std::string_view unit) {
  const std::string_view v = text::strip(value);
  if (v.empty()) return {};
  std::optional<std::int64_t> n = text::parse_int(v);
  if (!n) return {std::nullopt, "seg_bw_invalid"};
  // Zero is taken out before the range check, which would otherwise refuse it as below the
  // minimum. It means the same as a blank field.
  if (*n == 0) return {};
  // 5 with "mbps" becomes 5000; any other unit leaves the number as kbps. The saturating product
  // keeps a huge number from wrapping around into the accepted range: it stops at the type's limit
  // and is refused below.
  if (text::lower(unit) == "mbps") n = saturating::mul(*n, 1000);
  // The limits apply to the converted value: 1 mbps is 1000 and passes, 10001 mbps is 10,001,000
  // and is refused, and so are 50 kbps and negative numbers.
  if (*n < remote_vendos::BW_MIN_KBPS || *n > remote_vendos::BW_MAX_KBPS) {
    return {std::nullopt, "seg_bw_range"};
  }
  return {n, std::nullopt};
}

}  // namespace taluvex::admin::network
