// The box's own interfaces through NetworkManager: the one nmcli runner of the system, the
// WAN's profiles (DHCP, static, PPPoE) and what NetworkManager reports about the WAN, the
// primary LAN's profile and its fallback onto the management VLAN, the address each web
// service binds, and the gate that opens the admin port to the WAN's own private network.
// Everything runs in the caller's thread and reports failures as values: nothing here throws on a
// command, file or read failure.
#pragma once

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/ipv4.hpp"

namespace taluvex::nm {

inline constexpr const char* WAN_IFACE = "eth0";
// The PPP interface the PPPoE WAN brings up over eth0. Its name lies outside "ppp*", the
// interfaces of the box's own PPPoE server's subscribers on the LAN side: no rule meant for
// either may ever match the other.
inline constexpr const char* WAN_PPP_IFACE = "wanppp";
inline constexpr const char* WAN_PROFILE_DHCP = "taluvex-wan-dhcp";
inline constexpr const char* WAN_PROFILE_STATIC = "taluvex-wan-static";
inline constexpr const char* WAN_PROFILE_PPPOE = "taluvex-wan-pppoe";
inline constexpr const char* WAN_PROFILES[] = {WAN_PROFILE_DHCP, WAN_PROFILE_STATIC,
                                               WAN_PROFILE_PPPOE};
inline constexpr const char* LAN_PROFILE = "taluvex-lan";
inline constexpr const char* FALLBACK_LAN_PROFILE = "taluvex-lan-fallback";
inline constexpr const char* RUN_DIR = "/run/taluvex";
// Serialises the fallback decision and its commands between the services that start it.
inline constexpr const char* LAN_LOCK = "/run/taluvex/lan-resolve.lock";
// Held by each WAN switch for its whole run, by whichever process makes it.
inline constexpr const char* WAN_LOCK = "/run/taluvex/wan-switch.lock";
// NetworkManager's own profile folder, where the PPPoE profile is written as a keyfile.
inline constexpr const char* KEYFILE_DIR = "/etc/NetworkManager/system-connections";
// Present while the fallback this module created is up; gone with the box's next start.
inline constexpr const char* FALLBACK_MARKER = "/run/taluvex/lan-fallback-active";
inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{10};
inline constexpr std::chrono::seconds EXISTS_TIMEOUT{5};
// A keyfile handed to NetworkManager at install or at a switch: a one-off that a board at boot
// or under load answers slowly, and whose time-out would leave the profile written but unknown
// to NetworkManager until its next start.
inline constexpr std::chrono::seconds LOAD_TIMEOUT{60};

// nmcli as found on PATH when first asked, "/usr/bin/nmcli" when it is not there.
const std::string& NMCLI();

// What a command gave: its exit status (minus the signal number when a signal ended it), its
// output as it came, and its stderr without the white space around it: the stderr is a
// message that goes into log lines and onto the operator's pages as it is. The runner makes
// two results itself, both with status 1 and no output: stderr "timeout" and stderr "nmcli
// not found".
struct CommandResult {
  int exit_status = 1;
  std::string out;
  std::string err;
  bool operator==(const CommandResult&) const = default;
};

// Runs NMCLI with the arguments (no shell). A failure is logged on common.nm with the
// arguments as command::describe shows them; the value after any "...password" argument, and
// each of `secrets` (values the command reads from elsewhere, a keyfile), is also masked in
// the stderr that is logged and returned. Never throws.
CommandResult nmcli(const std::vector<std::string>& args,
                    std::chrono::seconds timeout = DEFAULT_TIMEOUT,
                    const std::vector<std::string>& secrets = {});

// nmcli for a caller that logs a failure itself, with the stderr returned: the runner's own
// line is at debug level, so one fault is told once.
CommandResult nmcli_reported(const std::vector<std::string>& args,
                             std::chrono::seconds timeout = DEFAULT_TIMEOUT);

// NetworkManager asked for the profile, with its whole answer: a profile it does not have
// (exit 10) is an answer, not a failure, and logged at debug level only.
CommandResult show_profile(std::string_view profile,
                           std::chrono::seconds timeout = EXISTS_TIMEOUT);

// Whether NetworkManager knows the profile; a time-out or a missing nmcli reads as absent.
bool profile_exists(std::string_view profile);

// The arguments that create a VLAN profile on the parent device (the VLAN id, a manual
// address "a.b.c.d/len", never the default route, autoconnect), or, for an existing profile,
// reset its IPv4 layer (its gateway cleared) and autoconnect; an existing profile keeps its
// tag.
std::vector<std::string> vlan_profile_args(const std::string& name, const std::string& parent,
                                           std::int64_t vlan, const std::string& address,
                                           bool exists);

// (ok, message) of the operations that write profiles or files. For the profile writers: ""
// or the activation's stderr on success, the failing command's stderr (or "timeout",
// "nmcli not found") on failure.
struct Result {
  bool ok = false;
  std::string message;
  bool operator==(const Result&) const = default;
};

// What a WAN switch gives: the result, and for a switch whose new profile did not come up
// whether the WAN profile that was up before it is up again (none otherwise, and when no WAN
// profile was up before). Compared with a plain Result, only the result counts.
struct SwitchResult : Result {
  std::optional<bool> previous_wan_back;
};

// --- WAN reads ---

// The WAN profile active on eth0 (or on WAN_PPP_IFACE, where the PPPoE profile runs), none
// when there is none or the read fails.
std::optional<std::string> active_eth0_profile();
// "dhcp", "static", "pppoe" for the three WAN profiles, "unknown" for anything else. Without
// a profile it asks active_eth0_profile.
std::string wan_mode(const std::optional<std::string>& profile = std::nullopt);

struct WanState {
  std::optional<std::string> profile;
  std::string mode = "unknown";
  std::optional<std::string> address;  // as NetworkManager prints it, several joined by "|"
  std::optional<std::string> gateway;
  std::vector<std::string> dns;
  bool link_up = false;
  std::string link_state = "unknown";
  bool operator==(const WanState&) const = default;
};
WanState wan_state();

struct Ipv4Interface {
  std::uint32_t address = 0;
  int prefix = 32;
  ipv4::Network network() const { return ipv4::network_of(address, prefix); }
  bool operator==(const Ipv4Interface&) const = default;
};
// Every IPv4 address of the WAN with its prefix, in NetworkManager's order: eth0's, then, in
// PPPoE mode, those of its PPP interface (WAN_PPP_IFACE); none when nmcli cannot say (code
// that refuses or stores from the answer uses this one).
std::optional<std::vector<Ipv4Interface>> read_wan_ipv4_interfaces();
// eth0's alone, with a failed read given as no address (for what is only shown, and the
// WAN-admin gate, which opens to eth0's own network).
std::vector<Ipv4Interface> wan_ipv4_interfaces();

// What one echo request to 1.1.1.1 found: an answer, no answer, or no ping at all (why it
// could not run: a missing ping is no proof that the internet is out of reach).
struct Reachability {
  bool answered = false;
  std::string cannot_run;  // empty when ping ran
};
// One echo request through ping from PATH, waiting timeout_s for the reply.
Reachability internet_reachable(int timeout_s = 2);

struct StaticProfile {
  std::string address;
  std::string gateway;
  std::string dns;  // the stored comma-separated list
  bool operator==(const StaticProfile&) const = default;
};
// None when the profile does not exist or cannot be read.
std::optional<StaticProfile> static_profile_details();

struct PppoeProfile {
  std::string username;  // the password is never read
  bool operator==(const PppoeProfile&) const = default;
};
std::optional<PppoeProfile> pppoe_profile_details();

// --- WAN switches ---
// Each writes its profile, makes it the only WAN profile that connects automatically, brings
// it up, and only then deletes the other WAN profiles, so the mode survives a reboot. The
// values go to NetworkManager unchecked: the callers check them. One switch at a time, across
// processes: each waits for WAN_LOCK. The PPPoE profile is written as a 0600 keyfile in
// KEYFILE_DIR and loaded, so that its password is never an nmcli argument. A switch whose
// profile does not come up puts every WAN profile's automatic-connection flag back as it was
// and brings the profile that was up before up again (previous_wan_back says whether it came),
// so that a mistyped setting does not leave the box without internet at the next reboot.

// Whether Debian's ifupdown holds the WAN port: a stanza of /etc/network/interfaces or of a
// file of /etc/network/interfaces.d names WAN_IFACE (iface, auto, allow-*, mapping).
// NetworkManager leaves such a port alone, and every WAN switch fails on it. An unreadable
// file names nothing.
bool wan_held_by_ifupdown(const std::filesystem::path& etc = "/etc");

SwitchResult apply_dhcp();
SwitchResult apply_static(const std::string& address, const std::string& gateway,
                          const std::vector<std::string>& dns_list);
SwitchResult apply_pppoe(const std::string& username, const std::string& password);
// Deletes every existing WAN profile but keep; a failure is logged and the others go on.
void delete_inactive_wan(std::string_view keep);

// --- primary LAN ---

// Where the primary LAN is served, as lan_layout::lan_state reports it, with what the
// fallback check made of it: reason may also be "trunk_missing", "pppoe_vlan_conflict" or
// "fallback_failed"; fallback_active is whether the marker was there when the check began,
// false after a teardown and true after a creation.
struct LanState {
  std::string intent;
  std::string effective;
  bool degraded = false;
  std::string reason;
  bool fallback_active = false;
  bool operator==(const LanState&) const = default;
};

// Brings the wire in line with the LAN state: while the configured interface (lan_iface) is
// missing, a runtime-only VLAN profile on eth0.10 carries the box's LAN address; once it is
// back, that profile goes. The setting is never changed. Every decision and its commands run
// under LAN_LOCK, which another caller waits for. Never throws.
LanState ensure_primary_lan();
// Takes the fallback profile down and deletes it, only when the marker says this module made
// it; the marker goes even when NetworkManager refuses.
void teardown_fallback_lan();
// lan_layout::sbc_ip, or lan_layout::FALLBACK_SBC_IP should that fail.
std::string sbc_ip_or_fallback();

// Rewrites LAN_PROFILE for the interface (trimmed): an Ethernet profile for a plain name, a
// VLAN profile on the parent for "parent.tag". cidr is the address with its prefix; none
// takes the box's LAN address and prefix. Deleted and added afresh, since NetworkManager
// cannot change a profile's type; lan_iface is the caller's to set. (false, "empty interface
// name") and (false, "malformed VLAN interface name 'eth0.x'") change nothing.
Result apply_primary_lan_iface(const std::optional<std::string>& iface,
                               const std::optional<std::string>& cidr = std::nullopt);

// Creates LAN_PROFILE when NetworkManager has no profile of that name (a fresh install): a
// keyfile in KEYFILE_DIR with the shape apply_primary_lan_iface gives the stored lan_iface and
// the box's LAN address, loaded and brought up when NetworkManager runs, and read at its next
// start when it does not (an image built in a chroot). A profile of that name, known to
// NetworkManager or among its keyfiles, is never touched. (true, "") when there is one now or
// was; (false, why) when nmcli fails otherwise than for an unknown profile or a
// NetworkManager not running (or no system bus to reach it), when the LAN settings cannot be
// read or when the keyfile cannot be written, which creates nothing. An "up" NetworkManager refuses (no carrier yet) is only
// logged: the profile connects by itself once the link comes.
Result ensure_lan_profile();

// The VLAN id of a port name's tag ("20" of eth0.20): 1-4094 in decimal digits without a
// leading zero; none for anything else, which no 802.1Q link can carry.
std::optional<std::int64_t> vlan_tag(std::string_view tag);

// --- bind address ---

// Whether a TCP listener could bind the address now (port 0, so a service already listening
// there does not matter). "" and "0.0.0.0" are all addresses; host names are resolved for
// IPv4. Throws std::system_error only when no socket can be made.
bool ip_bindable(const std::string& ip);
// Tests once, then once a second until it binds or timeout_s (monotonic) has passed.
bool wait_for_bindable(const std::string& ip, double timeout_s = 20);
// preferred once bindable, else "0.0.0.0" with an error line.
std::string resolve_bind_address(const std::string& preferred, double timeout_s = 20);
// For a service listening on all addresses because `preferred` was not there in time, asked at
// each wake of its main loop: true once `preferred` can be bound (a LAN that came up late),
// testing at most once every 5 s (the next test's monotonic time is kept in next_test_ns).
// Never throws: a failed test reads as not bindable.
bool came_up_late(const std::string& preferred, std::int64_t& next_test_ns);

// --- WAN-admin gate ---

// Open: active, the WAN network allowed to reach the admin ("192.168.1.0/24"), the admin's
// address there ("http://192.168.1.50:8080"), and why ("degraded" or "enabled"). Closed: all
// empty.
struct Gate {
  bool active = false;
  std::string subnet;
  std::string url;
  std::string reason;
  bool operator==(const Gate&) const = default;
};
// Open only while the LAN runs degraded or wan_admin_enabled is on, and then only to the
// network of the first private WAN address; anything unreadable keeps it closed.
Gate wan_admin_open();
inline Gate emergency_wan_admin() { return wan_admin_open(); }
// Whether the gate may open during this boot (degraded, or the setting on), without reading
// the WAN: the admin binds all addresses then, before the WAN has its lease.
bool wan_admin_possible();

}  // namespace taluvex::nm
