/*
 * Turns the notice keys in a page's query into the values its template draws. page_messages is the
 * entry point: it picks the page's two tables through tables_of, looks up the flash and error keys
 * with MessageTable::text, and puts the texts and some page-specific values in a JSON object. Each
 * table is a function-local static, built on the first call and only read afterwards, so the
 * shared state needs no lock. Some keys are also tested by name in page_messages, so renaming one
 * means changing both places.
 */
#include "admin/frame/messages.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "admin/frame/constants.hpp"

namespace taluvex::admin::messages {

namespace {

// Tells a missing parameter from an empty one: "?flash=" gives a present, empty string, while a
// query without flash gives none. The result is a copy, so it does not depend on the query staying
// alive.
std::optional<std::string> value(const Query& query, std::string_view key) {
  // The lookup takes a string_view directly because Query is ordered by the transparent
  // std::less<>. With the map's default comparator this call would not compile, and a std::string
  // would have to be built for each lookup.
  const auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

// Maps an absent text to JSON null and a present one to a JSON string, so an empty but present
// text stays "" and does not become null.
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  // Both branches are written as json so that the conditional has one type.
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Tests a key against a short list by exact, case-sensitive comparison. It looks at the raw key
// and not at any table, so a caller that needs the key to have a text must check that separately.
bool one_of(const std::optional<std::string>& key, std::initializer_list<std::string_view> keys) {
  // The presence test comes first and guards the dereference: without a key the answer is false
  // and the list is not searched.
  return key && std::find(keys.begin(), keys.end(), *key) != keys.end();
}

// The two tables of one page, borrowed and not owned. Both pointers are null for a page without
// tables, so they may be followed only once that case has been excluded.
struct TablePair {
  const MessageTable* flash = nullptr;
  const MessageTable* error = nullptr;
};

// Chooses the tables by page. The accessors return references to statics, so the addresses taken
// here stay valid after the call. Calling this builds the page's two tables if they do not exist
// yet, and no others.
TablePair tables_of(Page page) {
  switch (page) {
    // The switch has no default, which lets a compiler that checks enum switches point out a Page
    // value without a case. A new page that shows notices needs its case here, because
    // page_messages follows both pointers without testing them.
    case Page::vouchers:
      return {&VOUCHER_FLASH_MESSAGES(), &VOUCHER_ERROR_MESSAGES()};
    case Page::rates:
      return {&RATE_FLASH_MESSAGES(), &RATE_ERROR_MESSAGES()};
    case Page::collections:
      return {&COLLECTION_FLASH_MESSAGES(), &COLLECTION_ERROR_MESSAGES()};
    case Page::pppoe:
      return {&PPPOE_FLASH_MESSAGES(), &PPPOE_ERROR_MESSAGES()};
    // Four pages share one pair of tables, so a key means the same on each of them and must be
    // unique across all four. Sharing ends at the texts: page_messages still gives /system and
    // /network values that the other two do not get.
    case Page::system:
    case Page::gpio_tools:
    case Page::network:
    case Page::esp_vouchers:
      return {&SYSTEM_FLASH_MESSAGES(), &SYSTEM_ERROR_MESSAGES()};
    case Page::customization:
      return {&CUSTOMIZATION_FLASH_MESSAGES(), &CUSTOMIZATION_ERROR_MESSAGES()};
    case Page::abuse:
      return {&ABUSE_FLASH_MESSAGES(), &ABUSE_ERROR_MESSAGES()};
    // This page has no tables. It leaves the switch and gets the null pair below; page_messages
    // answers for it before calling this function, so the nulls are not followed there.
    case Page::sales_sync:
      break;
  }
  return {};
}

}  // namespace

// Walks the entries in order and returns a copy of the first match, so if a key were listed twice,
// the later text would never be shown. The cost grows with the table's length, which is small
// enough for the one or two lookups a page makes.
std::optional<std::string> MessageTable::text(const std::optional<std::string>& key) const {
  // A missing key ends here, so callers can pass on what value returned without checking it, and
  // the dereference in the loop has something to read.
  if (!key) return std::nullopt;
  for (const auto& [k, text] : entries_) {
    if (k == *key) return text;
  }
  // An unknown key gives none instead of the key itself. An empty key ends here too, as long as no
  // table lists an empty one.
  return std::nullopt;
}

// Three of these keys, custom_created, extended and extended_sale_kept, also make page_messages
// pass on the query's code as flash_code. A new flash that should show the voucher's code has to
// be added to that list as well as here; the two revoked keys leave flash_code null even if the
// query has a code.
const MessageTable& VOUCHER_FLASH_MESSAGES() {
  // The local static is built once, on the first call, and C++ makes concurrent first callers wait
  // until it is done. The keys are string_views, so each must refer to characters that outlive the
  // table, as a literal does; the texts are std::string and are owned by the table. The same holds
  // for the tables below.
  static const MessageTable table{
      {"revoked", "Voucher revoked. Any active session for its MAC has been deauthorized."},
      {"revoked_left_online",
       "Revoked, but the device could not be disconnected: it keeps its access until its "
       "session ends."},
      {"custom_created", "Custom voucher issued."},
      {"extended", "Time added to the voucher."},
      {"extended_sale_kept",
       "Time added to the voucher. The box's identifier cannot be stored right now: the sale "
       "is kept and reported under it once it can (at the box's next start at the latest)."},
  };
  return table;
}

// Some of these keys also decide which form on the page is marked as failed: the custom voucher
// form, the batch form, or both for invalid_shelf. The others, such as not_found,
// extend_bad_status and server, mark neither and give only their text. A new validation key for
// one of the forms must also be added to its list in page_messages.
const MessageTable& VOUCHER_ERROR_MESSAGES() {
  static const MessageTable table{
      {"not_found", "Voucher not found."},
      {"already_expired", "Voucher is already expired."},
      {"already_revoked", "Voucher is already revoked."},
      {"invalid_minutes", "Minutes must be a positive integer."},
      {"invalid_validity", "Validity must be a non-negative integer."},
      {"invalid_shelf", "Shelf life must be a non-negative integer."},
      {"invalid_price", "Price must be a non-negative integer (₱)."},
      {"code_invalid", "Custom code must be exactly 8 letters/numbers (A–Z, 0–9)."},
      {"code_taken", "That voucher code is already in use — pick another."},
      {"invalid_quantity", "Batch quantity must be between 1 and 100."},
      {"extend_not_found", "Voucher not found — can't add time."},
      {"extend_bad_status", "Only active, paused, or pending vouchers can be extended."},
      {"server", "Server error. Try again."},
      {"extend_changed",
       "This voucher changed since the page was loaded — check it and try again."},
  };
  return table;
}

// These keys have no special handling in page_messages: a flash from this table gives its text and
// nothing more.
const MessageTable& RATE_FLASH_MESSAGES() {
  static const MessageTable table{
      {"added", "Rate added."},
      {"updated", "Rate updated."},
      {"toggled", "Rate status changed."},
      {"deleted", "Rate deleted."},
  };
  return table;
}

// Keys are local to a table, so the same word can carry another text elsewhere: not_found reads
// "Rate not found." here and "Voucher not found." in the voucher table. Whether the add form is
// marked does not depend on the key but on the query's src, so a new key needs no change in
// page_messages.
const MessageTable& RATE_ERROR_MESSAGES() {
  static const MessageTable table{
      {"invalid_coins", "Coins must be a positive integer."},
      {"invalid_minutes", "Minutes must be a positive integer."},
      {"invalid_validity", "Validity must be a non-negative integer."},
      {"name_required", "Name is required."},
      {"duplicate", "A rate already exists for that coin amount."},
      {"locked_rate", "Locked rates cannot be deactivated or deleted."},
      {"not_found", "Rate not found."},
      {"server", "Server error. Try again."},
  };
  return table;
}

// With a single entry the outer braces still choose the initializer_list constructor, so this is a
// table of one entry, and more can be added in the same form.
const MessageTable& COLLECTION_FLASH_MESSAGES() {
  static const MessageTable table{
      {"collected", "Collection recorded. This device's uncollected total starts from zero."},
  };
  return table;
}

// The server key has its own wording here, unlike the general "Server error. Try again." of the
// voucher and rate tables, so the texts cannot simply be merged into one shared entry.
const MessageTable& COLLECTION_ERROR_MESSAGES() {
  static const MessageTable table{
      {"unknown_device", "That device is no longer configured."},
      {"bad_count", "Counted coins must be a whole number of ₱ (0 or more)."},
      {"server", "Could not record the collection. Try again."},
  };
  return table;
}

// The table only words an outcome. Nothing here suspends an account or drops its sessions, so a
// key such as account_suspended is right only after that work has been done.
const MessageTable& PPPOE_FLASH_MESSAGES() {
  static const MessageTable table{
      {"config_saved", "PPPoE settings saved."},
      {"enabled", "PPPoE subscriber server enabled."},
      {"disabled", "PPPoE subscriber server disabled."},
      {"account_added", "PPPoE account created."},
      {"account_updated", "PPPoE account updated."},
      {"account_suspended", "PPPoE account suspended — its sessions are dropped."},
      {"account_activated", "PPPoE account re-activated."},
      {"account_deleted", "PPPoE account deleted."},
  };
  return table;
}

// The text of apply_failed ends in a colon because the cause is meant to follow it: page_messages
// passes the query's detail as error_detail beside it. For example,
// error=apply_failed&detail=timeout gives this text in error_msg and "timeout" in error_detail.
// Keep the colon if the wording changes.
const MessageTable& PPPOE_ERROR_MESSAGES() {
  static const MessageTable table{
      {"username_invalid", "Username must be 1–64 chars: letters, digits, . _ @ - (no spaces)."},
      {"username_taken", "That username is already in use."},
      {"password_invalid", "Password must be 1–64 chars, no spaces, quotes, or backslashes."},
      {"rate_invalid", "Bandwidth caps must be 0 (unlimited) or at least 0.064 Mbps."},
      {"expiry_invalid", "Expiry date is invalid."},
      {"vlan_taken", "That VLAN id is already in use on the trunk (the management LAN or a sub-vendo) — pick another."},
      {"config_invalid", "One or more PPPoE settings are invalid."},
      {"not_found", "PPPoE account not found."},
      {"apply_failed", "Settings saved, but applying them failed:"},
      {"server", "Server error. Try again."},
      {"subnet_taken", "That subnet is already used by the customer LAN, a sub-vendo or the WAN — pick another."},
  };
  return table;
}

// Two keys have a meaning beyond their text: service_restarted lets /system show the query's unit,
// and seg_added_iface_down is reported to /network as a failure although it arrives as a flash.
// Several texts speak of something "below" or "above" on the page, so they read correctly only on
// the page that has that card.
const MessageTable& SYSTEM_FLASH_MESSAGES() {
  static const MessageTable table{
      {"walled_garden_saved", "Walled-garden settings saved. The listed domains are reachable from the hotspot without a voucher (or disabled, as set)."},
      {"dns_applied", "Customer DNS upstream updated. New queries from customers now resolve via the new servers."},
      {"dhcp_pool_applied", "DHCP pool range updated. Existing customer leases keep their IPs until lease expiry; new customers get IPs from the new range."},
      {"res_added", "Reservation added. The device will get the reserved IP on its next DHCP renewal."},
      {"res_updated", "Reservation updated. The device gets the new IP on its next DHCP renewal."},
      {"res_deleted", "Reservation removed. The device falls back to a dynamic IP from the pool on its next renewal."},
      {"res_pinned", "Device pinned to its current IP. It keeps this address from now on; other devices won't be handed it."},
      {"lan_subnet_confirmed", "LAN subnet change confirmed. The new addressing is now permanent."},
      {"lan_subnet_no_pending", "There's no pending LAN subnet change to confirm — nothing to do."},
      {"seg_added", "Sub-vendo segment created. Its VLAN interface is up and serving DHCP. (Customers on other segments may have seen a brief re-auth blip — the main LAN and internet were unaffected.)"},
      {"seg_added_iface_down", "Segment saved, but its VLAN interface did not come up: nobody on this segment is served until it does. Its DHCP and firewall rules are in place; the box tries again whenever taluvex-portal starts and whenever a segment is added, removed or has its addresses or caps set. Its card below says so while the interface is not up."},
      {"seg_deleted", "Sub-vendo segment removed. Any customers that were on it have been disconnected; the main LAN and internet were unaffected."},
      {"seg_pool_applied", "Segment DHCP pool updated. New customers on this segment get addresses from the new range. (A brief re-auth blip may have hit this segment — the main LAN and internet were unaffected.)"},
      {"seg_bw_applied", "Segment bandwidth caps updated. They take effect as customers on this segment reconnect. (A brief re-auth blip may have hit this segment — the main LAN and internet were unaffected.)"},
      {"seg_bw_reset", "Segment bandwidth caps cleared — this segment now inherits the global caps. (A brief re-auth blip may have hit this segment — the main LAN and internet were unaffected.)"},
      {"seg_centralize_on", "Voucher centralization turned ON for this segment. New vouchers minted by its ESP will be stored in the VOr vouchers table and usable on every segment. The ESP still reports its own sale to the vendor cloud — no double-reporting."},
      {"seg_centralize_off", "Voucher centralization turned OFF for this segment. New vouchers minted by its ESP will stay VLAN-locked (the default). Existing centralized vouchers continue to work until they expire."},
      {"seg_board_taken", "That device is now this segment's board: the router API takes its logins and its vouchers from now on, and no other device's."},
      {"seg_board_forgotten", "The segment's board is forgotten. No device is taken as its board until you take one: the devices that log in to the router API over this segment are listed on its card below."},
      {"lease_released", "Dynamic lease cleared. The device keeps that IP until it reconnects or its lease renews, then it picks up a fresh one — its reservation, if you set one. (dnsmasq restarted briefly; the main LAN and internet were unaffected.)"},
      {"lease_none", "That device had no active lease to clear — nothing to do."},
      {"api_creds_saved", "API credentials saved. Every ESP must use this username + password (set them on each ESP's config page). The change is live now — no restart, and connected customers are unaffected."},
      {"api_creds_saved_unlisted", "API credentials saved. Every ESP must use this username + password (set them on each ESP's config page). The change is live now — no restart, and connected customers are unaffected. The devices refused as boards were taken off the segments' lists: they tried the old credentials. A board given the new ones that is still refused is listed again at its next try."},
      {"lan_iface_confirmed", "LAN port change confirmed. The primary LAN now runs on the new port permanently."},
      {"lan_iface_unchanged", "That's already the LAN port — nothing to change."},
      {"lan_iface_no_pending", "There's no pending LAN port change to confirm — nothing to do."},
      {"service_restarted", "Service restarted."},
      {"admin_restarting", "Admin is restarting itself — this page will reload shortly."},
      {"wan_applied", "WAN configuration applied. Internet reachability shown above."},
      {"gpio_saved", "GPIO pin map saved. taluvex-coin restarted with the new pins."},
      {"gpio_saved_no_change", "GPIO pin map unchanged — no daemon restart needed."},
      {"ota_up_to_date", "Your SBC is up to date."},
      {"ota_update_available", "An update is available. Click Install Update Now to apply it."},
      {"timezone_applied", "Time zone set. Times on every page and the start of each sales day now follow it. The admin restarts in a moment: sign in again then."},
      {"timezone_unchanged", "That's already the current timezone — nothing to change."},
      {"wan_admin_on", "Remote admin is ON. The admin is now reachable from your modem's network (see the address on the Remote Access card). Services are restarting — give it a few seconds. Turn this off when you're done."},
      {"wan_admin_on_blocked", "Saved, but this box's internet (WAN) address is NOT a private one, so remote admin stays BLOCKED for safety — the admin login is never exposed to the public internet. It'll switch on by itself if the box is ever on a private modem network."},
      {"wan_admin_off", "Remote admin is OFF. The admin is reachable only from the customer LAN again. Services are restarting."},
      {"wan_admin_unchanged", "That's already the current setting — nothing to change."},
      {"sv_admin_on", "Sub-vendo & PPPoE customers can now reach the admin login. (Their captive portal + the ESP API were always reachable; this adds the admin.) Services are restarting."},
      {"sv_admin_off", "Sub-vendo & PPPoE customers can no longer reach the admin — it's blocked on their segments (their portal + the ESP API still work). Services are restarting."},
      {"sv_admin_unchanged", "That's already the current setting — nothing to change."},
      {"gpio_test_done", "GPIO pulse complete. Watch the hardware — did the expected component react during the held phase?"},
      {"looper_started", "Pin looper started. Watch the hardware and note the pin label when it reacts."},
      {"looper_stopping", "Pin looper stop requested — should halt within ~1 second."},
      {"looper_not_running", "Pin looper isn't running right now."},
      {"pulse_finder_started", "Pulse finder starting. Once its state below says listening, drop a coin: the line that shows edges carries the acceptor's pulses."},
      {"pulse_finder_stopping", "Pulse finder stop requested — should halt within ~1 second."},
      {"pulse_finder_not_running", "Pulse finder isn't running right now."},
      {"grant_disconnected", "Customer disconnected and their ESP voucher revoked — it can't be reused."},
      {"grants_cleared", "Cleared inactive ESP voucher records. Active sessions were kept."},
      {"grant_deleted", "ESP voucher record deleted."},
      {"rebooting", "Rebooting now — give it 30–60 seconds, then refresh."},
  };
  return table;
}

// Texts that end in a colon or in "It collides with", such as gpio_test_failed, seg_uncollected,
// lan_subnet_overlap and wan_overlap, are completed by the query's detail, which page_messages
// hands over as error_detail. The ranges named in the texts are written by hand and nothing here
// enforces them, so a changed limit needs its text changed too. The exception is unknown_service,
// whose list of names is joined from TALUVEX_SERVICES.
const MessageTable& SYSTEM_ERROR_MESSAGES() {
  // Because the table is built on first use, the service list is formatted once and then kept:
  // names "a" and "b" would read "Allowed: a, b." for the rest of the process.
  static const MessageTable table{
      {"walled_garden_invalid", "Check the walled-garden domains — each must be a valid domain name."},
      {"walled_garden_save_failed", "Saving the walled-garden settings failed. Check the audit log + journalctl -u dnsmasq."},
      {"unknown_service",
       fmt::format("Unknown service. Allowed: {}.", fmt::join(TALUVEX_SERVICES, ", "))},
      {"restart_failed", "Service restart command failed. Check the audit log + journalctl for details."},
      {"invalid_mode", "Invalid WAN mode. Pick DHCP, Static, or PPPoE."},
      {"static_missing", "Static WAN requires an address and a gateway."},
      {"invalid_address", "Address must be valid IPv4 CIDR (e.g. 192.168.1.100/24)."},
      {"invalid_gateway", "Gateway must be a valid IPv4 address."},
      {"invalid_dns", "DNS entries must each be a valid IPv4 address."},
      {"pppoe_missing", "PPPoE requires both username and password."},
      {"wan_apply_failed", "nmcli rejected the WAN config. Check the audit log + journalctl -u NetworkManager."},
      {"wan_port_held", "The WAN port eth0 is set up in /etc/network/interfaces, so NetworkManager leaves it alone. Remove its lines there (keep those of lo), run systemctl restart NetworkManager, then try again."},
      {"invalid_gpio", "GPIO line numbers must be integers between 0 and 223."},
      {"gpio_collision", "Coin pulse and slot power lines must be different."},
      {"gpio_save_failed", "Saving the new pin map to the database failed."},
      {"gpio_restart_failed", "Pin map saved but taluvex-coin failed to restart. Check journalctl -u taluvex-coin."},
      {"gpio_test_invalid_value", "Drive value must be 0 (LOW) or 1 (HIGH)."},
      {"gpio_test_invalid_duration", "Duration must be between 1 and 10 seconds."},
      {"dns_invalid_preset", "Pick either Google or Custom for the DNS upstream."},
      {"dns_invalid_ips", "Custom DNS must be 1-3 comma-separated IPv4 addresses (e.g. 9.9.9.9, 149.112.112.112)."},
      {"dns_apply_failed", "DNS upstream saved but reloading dnsmasq failed. Check journalctl -u dnsmasq."},
      {"dhcp_pool_invalid", "Pool start and end must both be valid IPv4 addresses inside the LAN subnet."},
      {"dhcp_pool_reversed", "Pool end IP must be greater than or equal to the start IP."},
      {"dhcp_pool_includes_sbc", "Pool range can't include the SBC's own IP. Start the pool one address above the SBC."},
      {"dhcp_pool_too_small", "Pool must include at least one usable host address."},
      {"dhcp_pool_apply_failed", "Pool saved but reloading dnsmasq failed. Check journalctl -u dnsmasq."},
      {"dhcp_lease_invalid", "Lease time must be a whole number of hours from 1 to 168 (7 days)."},
      {"res_invalid_mac", "Bad MAC address. Must have 12 hex digits (e.g. aa:bb:cc:dd:ee:ff)."},
      {"res_invalid_ip", "Reservation IP must be a valid IPv4 address inside the LAN subnet."},
      {"res_ip_in_pool", "Reservation IP overlaps the customer DHCP pool. Pick an IP outside the pool range, or shrink the pool first."},
      {"res_ip_is_sbc", "Reservation can't use the SBC's own IP."},
      {"res_mac_taken", "Another reservation already uses that MAC address."},
      {"res_ip_taken", "Another reservation already uses that IP."},
      {"res_not_found", "Reservation not found. It may have been deleted in another tab."},
      {"res_apply_failed", "Reservation saved but reloading dnsmasq failed. Check journalctl -u dnsmasq."},
      {"lease_invalid_mac", "That MAC address isn't valid, so there's no lease to release."},
      {"lease_release_failed", "Could not clear the lease. Check the audit log + journalctl -u dnsmasq."},
      {"grant_not_found", "That ESP voucher wasn't found — it may have already expired."},
      {"api_creds_invalid", "API username and password are both required (max 64 characters each)."},
      {"api_creds_save_failed", "Saving the API credentials failed; nothing changed. The reason is in the admin's log: journalctl -u taluvex-admin."},
      {"gpio_test_failed", "The pin test failed, so the line was not driven:"},
      {"looper_already_running", "Pin looper is already running. Stop it before starting again."},
      {"pulse_finder_already_running", "Pulse finder is already running. Stop it before starting again."},
      {"gpio_busy_tester", "GPIO Tester is currently driving a pin. Wait for it to finish (up to 10 seconds) before starting another tool."},
      {"gpio_busy_looper", "Pin Looper is currently running. Stop it before starting another GPIO tool."},
      {"gpio_busy_finder", "Pulse Pin Finder is currently listening. Stop it before starting another GPIO tool."},
      {"ota_check_failed", "Could not check for updates. The reason is under Updates below."},
      {"ota_no_source", "Updates cannot be checked: no update source is set up on this box. Add the source and its signing key as the install instructions say, then check again."},
      {"ota_source_unsigned", "Updates were not checked: the update source names no signing key that is on this box, so nothing from it could be trusted."},
      {"ota_unreachable", "Could not reach the update source. Check that the box is online (Internet, on this page)."},
      {"ota_signature", "The update source answered, but its signature does not match its key, so nothing from it was used."},
      {"ota_no_update", "No update is currently available to install. Click Check for Updates first."},
      {"lan_subnet_invalid", "LAN subnet must be a private /24 like 192.168.50.0/24 (10.x, 172.16–31.x, or 192.168.x)."},
      {"lan_subnet_same", "That's already the current LAN subnet — nothing to change."},
      {"lan_subnet_apply_failed", "Could not apply the LAN subnet change. The previous subnet is still active. Check the audit log."},
      {"seg_vlan_invalid", "VLAN ID must be a whole number."},
      {"seg_vlan_range", "VLAN ID must be between 11 and 254 (VLAN 10 is the server vendo / main LAN)."},
      {"seg_vlan_taken", "That VLAN already has a sub-vendo segment."},
      {"seg_vlan_conflict", "That VLAN id is already in use by the PPPoE segment or the management LAN — pick another."},
      {"seg_overlap", "That segment's subnet would overlap the main LAN subnet. Pick a different VLAN ID, or change the main LAN subnet first."},
      {"seg_not_found", "Sub-vendo segment not found. It may have been deleted in another tab."},
      {"seg_create_failed", "Could not create the segment. Check the audit log + journalctl."},
      {"seg_pool_invalid", "DHCP pool start and end must be whole numbers (the last part of the address)."},
      {"seg_pool_range", "DHCP pool start and end must be between 2 and 254 (.1 is the gateway, .255 is broadcast)."},
      {"seg_pool_reversed", "DHCP pool end must be the same as or higher than the start."},
      {"seg_pool_apply_failed", "Could not apply the segment DHCP pool change. Check the audit log + journalctl."},
      {"seg_bw_invalid", "Bandwidth caps must be whole numbers. Leave a field blank to inherit the global cap."},
      {"seg_bw_range", "Each bandwidth cap must be between 64 Kbps and 10 Gbps, or blank to inherit the global cap."},
      {"seg_bw_apply_failed", "Could not apply the segment bandwidth caps. Check the audit log + journalctl."},
      {"seg_board_changed", "The segment's board record changed since the page was shown: nothing was done. Look at the segment again."},
      {"seg_board_in_pool", "That address is in the segment's DHCP pool, which a customer can be leased, so it does not replace a board kept outside the pool. Reserve the board an address outside the pool, or forget the current board first."},
      {"seg_board_failed", "Could not change the segment's board. Check the audit log + journalctl."},
      {"timezone_invalid", "Invalid timezone name. Use an IANA name like Asia/Manila or UTC."},
      {"timezone_apply_failed", "Could not apply the timezone. The previous zone is still active. Check the audit log + journalctl."},
      {"wan_admin_save_failed", "Could not save the remote-admin setting. Nothing changed. Check the audit log."},
      {"sv_admin_save_failed", "Could not save the sub-vendo admin-access setting. Nothing changed. Check the audit log."},
      {"lan_iface_invalid", "That's not a valid port name. Pick one from the list."},
      {"lan_iface_is_wan", "That port is the internet uplink — it can't also be the customer LAN."},
      {"lan_iface_missing", "That port isn't plugged in / doesn't exist right now. Pick a port that's present."},
      {"lan_iface_vlan_taken", "That VLAN is already used by a sub-vendo or the PPPoE segment. Free it first, or pick another port."},
      {"lan_iface_apply_failed", "Could not start the LAN port change safely, so nothing was changed. Check the audit log + journalctl."},
      {"server", "Server error. Try again."},
      {"ota_install_failed", "The update could not be started, so nothing was installed. Check journalctl."},
      {"lan_change_pending", "A LAN change is already waiting for confirmation — confirm or revert it first."},
      {"lan_change_expired", "The confirm window has closed, so nothing was confirmed: the change is being put back and the box restarts on the previous LAN."},
      {"lan_change_not_live", "The new LAN address or port is not live yet, so nothing was confirmed. If it never comes up, the change reverts by itself at the deadline."},
      {"seg_rebuild_failed", "Segment saved, but rebuilding DHCP and the firewall failed — the previous rules are still live. Check journalctl."},
      {"lan_subnet_overlap", "That subnet overlaps another of the box's networks, so nothing was changed. It collides with"},
      {"lan_subnet_revert_failed", "Could not write the previous subnet's network files, so nothing was reverted or rebooted. The change is still pending: revert again, confirm it, or it reverts by itself at the deadline."},
      {"seg_network_taken", "That segment's subnet would overlap another of the box's networks. Pick a different VLAN ID. It collides with"},
      {"seg_uncollected", "This sub-vendo's coin box still holds uncollected takings, so the segment was kept. Record its collection on the Collections page first, then delete the segment. Uncollected:"},
      {"wan_overlap", "That WAN address or gateway lies in one of the box's own networks, so nothing was changed. It collides with"},
      {"gpio_slot_in_use", "A customer is using the coin slot right now. Try again when the slot is off."},
      {"gpio_coin_restarting", "taluvex-coin is restarting with a new pin map. Try again once it has started."},
      {"gpio_test_slot_on", "That line powers the coin slot. Only taluvex-coin switches it on, as only it counts the coins: test the line at its off level, or drop a coin with taluvex-coin running."},
      {"wan_admin_apply_failed", "Could not reload the firewall, so remote admin was left as it was. Check journalctl."},
      {"sv_admin_apply_failed", "Could not reload the firewall, so sub-vendo admin access was left as it was. Check journalctl."},
  };
  return table;
}

// The banner texts follow two steps: banner_uploaded announces a staged file that is not yet live,
// and then either banner_applied or banner_cancelled ends that stage. Using banner_applied for a
// mere upload would tell the operator that the portal has already changed.
const MessageTable& CUSTOMIZATION_FLASH_MESSAGES() {
  static const MessageTable table{
      {"banner_uploaded", "Banner uploaded. Preview below — confirm to apply or cancel to discard."},
      {"banner_applied", "Banner is now live on the captive portal."},
      {"banner_cancelled", "Staged banner discarded."},
      {"banner_deleted", "Banner removed — portal falls back to the Taluvex logo."},
      {"settings_saved", "Portal settings saved."},
      {"profile_loaded", "Profile loaded — colors, text, and logo applied to this vendo."},
  };
  return table;
}

// The size in too_large is computed from MAX_BANNER_BYTES, so it follows that constant: a limit of
// 524288 bytes would read "max 512 KB". The text for import_too_large names no size and needs no
// such care.
const MessageTable& CUSTOMIZATION_ERROR_MESSAGES() {
  static const MessageTable table{
      {"no_file", "Please choose a file to upload."},
      {"too_large", fmt::format("File is too large (max {} KB).", MAX_BANNER_BYTES / 1024)},
      {"bad_format", "Banner must be PNG or JPG (other formats not supported)."},
      {"bad_content", "File doesn't look like a real PNG/JPG image — refusing to save."},
      {"nothing_staged", "No staged banner to confirm."},
      {"invalid_setting", "One or more settings failed validation — none were saved."},
      {"server", "Server error. Try again."},
      {"import_bad_file", "That file isn't a valid Taluvex customization profile."},
      {"import_too_large", "Settings file is too large."},
  };
  return table;
}

// This page gets no values of its own from page_messages, so the text has to say everything; it
// cannot name the customer concerned.
const MessageTable& ABUSE_FLASH_MESSAGES() {
  static const MessageTable table{
      {"unlocked", "Customer unlocked."},
      {"reset", "Counter reset."},
      {"manual_lock", "Manual lock applied."},
  };
  return table;
}

// The limits in bad_duration are literal text, so they must be kept in step with whatever check
// sends the key.
const MessageTable& ABUSE_ERROR_MESSAGES() {
  static const MessageTable table{
      {"no_target", "No identifier supplied."},
      {"bad_identifier", "Identifier must be a MAC (aa:bb:cc:dd:ee:ff) or IPv4 (10.0.10.x)."},
      {"bad_duration", "Duration must be between 1 and 1440 minutes."},
      {"server", "Server error. Try again."},
  };
  return table;
}

// Resolves both keys independently, so a query with a flash and an error yields both texts. The
// page then takes one of three ways: /sales-sync style fixed values, the /network set, or the
// common set followed by the page's own values.
nlohmann::json page_messages(Page page, const Query& query) {
  // Starts as an empty object instead of the default null, so the result is an object whatever is
  // added later.
  nlohmann::json values = nlohmann::json::object();
  // This return has to stay ahead of the table lookups, since tables_of gives null pointers for
  // this page.
  if (page == Page::sales_sync) {
    // Both texts are empty strings here, not null, whatever the query holds.
    values["flash_msg"] = "";
    values["error_msg"] = "";
    return values;
  }
  const TablePair tables = tables_of(page);
  // The raw keys are kept beside their texts because the flags further down compare keys, while
  // the messages need the looked-up text.
  const std::optional<std::string> flash = value(query, "flash");
  const std::optional<std::string> error = value(query, "error");
  // An error's particulars (the sum, the network collided with) show only beside its text.
  const std::optional<std::string> error_text = tables.error->text(error);
  // The detail depends on the text, not on the key: error=seg_uncollected&detail=250 on /network
  // keeps "250", while an unknown error key with the same detail drops it, so no stray particulars
  // appear without a message to explain them.
  const std::optional<std::string> detail =
      error_text ? value(query, "detail") : std::optional<std::string>();
  // This page is handled apart because its template values differ in kind: missing texts are ""
  // instead of null, and it receives the error key itself and a flash detail.
  if (page == Page::network) {
    const std::optional<std::string> flash_text = tables.flash->text(flash);
    values["flash_msg"] = flash_text.value_or("");
    // A flash that says part of what was done failed (a segment saved whose interface is not
    // up) is drawn as a failure.
    values["flash_failed"] = flash_text.has_value() && one_of(flash, {"seg_added_iface_down"});
    values["error_msg"] = error_text.value_or("");
    // This is the key as it came, even when the table lacks it: error=bogus gives "bogus" here and
    // "" in error_msg. A reader of this value must therefore not take it as proof that there is a
    // text to show.
    values["error_key"] = error.value_or("");
    // Without a detail the member is left out altogether, not set to null. An empty detail counts
    // as present and is passed on as "".
    if (detail) values["error_detail"] = *detail;
    // Without an error, the particulars belong to the flash (the cause of what failed).
    const std::optional<std::string> flash_detail =
        flash_text && !error_text ? value(query, "detail") : std::optional<std::string>();
    // An error text claims the detail first, so at most one of error_detail and flash_detail is
    // set. With flash=seg_added_iface_down&detail=timeout this is "timeout" and flash_failed is
    // true; add error=server, and the same detail moves to error_detail while the flash text
    // stays.
    if (flash_detail) values["flash_detail"] = *flash_detail;
    // Returning here keeps the null-valued texts below from overwriting the empty strings set
    // above.
    return values;
  }
  // On the remaining pages a missing key and an unknown key look the same: both give null.
  values["flash_msg"] = text_or_null(tables.flash->text(flash));
  values["error_msg"] = text_or_null(error_text);
  if (detail) values["error_detail"] = *detail;
  // Adds the values that belong to one page. They are set on every request to that page, as null
  // or false when they do not apply, so its template can read them without testing that they
  // exist.
  switch (page) {
    case Page::vouchers:
      // For example, flash=extended&code=AB12CD34 gives "AB12CD34", while flash=revoked with the
      // same code gives null. A listed flash without a code gives null too.
      values["flash_code"] = one_of(flash, {"custom_created", "extended", "extended_sale_kept"})
                                 ? text_or_null(value(query, "code"))
                                 : nlohmann::json(nullptr);
      // Marks the custom voucher form for the keys that concern its fields. For example,
      // error=code_taken makes this true and batch_form_error false, and error=server leaves both
      // false.
      values["custom_form_error"] =
          one_of(error, {"invalid_minutes", "invalid_validity", "invalid_shelf", "invalid_price",
                         "code_invalid", "code_taken"});
      // The key invalid_shelf is in both lists, so it marks both forms: the key alone does not say
      // which of them was posted.
      values["batch_form_error"] = one_of(error, {"invalid_quantity", "invalid_shelf"});
      break;
    case Page::rates:
    case Page::pppoe:
      // The key is not compared here: any error that comes with src=add marks the add form, and
      // the same error with another src, or with none, does not. Both comparisons are false for an
      // absent parameter, so neither needs a guard.
      values["add_form_error"] = error.has_value() && value(query, "src") == "add";
      break;
    case Page::system:
      // The unit is passed on for this one flash and is null for any other, even if the query has
      // a unit. Comparing an empty optional with the literal gives false, so a request without a
      // flash also gets null.
      values["flash_extra"] = flash == "service_restarted" ? text_or_null(value(query, "unit"))
                                                           : nlohmann::json(nullptr);
      break;
    // The other pages that get this far, such as /network's table-sharing neighbours gpio_tools
    // and esp_vouchers, need nothing more than the two texts and the optional error_detail.
    default:
      break;
  }
  return values;
}

}  // namespace taluvex::admin::messages
