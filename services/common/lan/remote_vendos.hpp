// The sub-vendo segments: one row of remote_vendos per segment, keyed by its VLAN id on the
// eth0 trunk, and the addressing that follows from that id alone (subnet 10.0.<vlan>.0/24,
// box .1, pool .100-.250 unless overridden, interface eth0.<vlan>, segment index vlan - 10).
// An empty table is a plain single-vendo box. The store touches no interface, dnsmasq or
// firewall: pool and bandwidth edits reach the data plane at the next network rebuild.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/ipv4.hpp"
#include "common/config/settings_store.hpp"

namespace SQLite {
class Database;
}  // namespace SQLite

namespace taluvex::remote_vendos {

inline constexpr const char* TRUNK_IFACE = "eth0";
inline constexpr std::int64_t VLAN_BASE = 10;  // the primary LAN's place: segment index 0
inline constexpr std::int64_t MIN_SUB_VLAN = 11;
inline constexpr std::int64_t MAX_SUB_VLAN = 254;
inline constexpr const char* PROFILE_PREFIX = "taluvex-vlan-";
inline constexpr std::int64_t POOL_FIRST_OCTET = 100;
inline constexpr std::int64_t POOL_LAST_OCTET = 250;
inline constexpr std::int64_t POOL_MIN_OCTET = 2;  // .1 is the box
inline constexpr std::int64_t POOL_MAX_OCTET = 254;
inline constexpr std::int64_t BW_MIN_KBPS = 64;
inline constexpr std::int64_t BW_MAX_KBPS = 10'000'000;

// A value as callers hold it: an integer, a boolean (0 or 1), a real (truncated toward zero),
// a text holding a signed whole number (white space around it allowed), or nothing.
using RawValue = settings_store::RawValue;

// what() is the reason: "vlan_not_int", "vlan_out_of_range", "vlan_taken", "vlan_not_found",
// "not_found", "db_error", or the message of an unexpected database failure. When it replaces
// another failure, that one is nested (see std::rethrow_if_nested).
class SubVendoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  std::string reason() const { return what(); }
};

// One row. The optional columns are absent when NULL; a stored value that is no whole number
// (a hand edit) reads as absent too, a real is truncated.
struct Segment {
  std::int64_t vlan = 0;
  std::string subnet;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> pool_start_octet;
  std::optional<std::int64_t> pool_end_octet;
  std::optional<std::int64_t> bw_per_client_down_kbps;
  std::optional<std::int64_t> bw_per_client_up_kbps;
  std::optional<std::int64_t> bw_total_down_kbps;
  std::optional<std::int64_t> bw_total_up_kbps;
  // The segment's board: its address, its MAC (absent for a board recorded before MACs were
  // kept, until it logs in again) and when it was last seen.
  std::optional<std::string> esp_ip;
  std::optional<std::string> esp_mac;
  std::optional<std::int64_t> esp_seen_at;
  std::int64_t centralize_vouchers = 0;
  // When the operator forgot the segment's board: from then until the operator takes a
  // device as the board, none is recorded and no login claims the record. Absent otherwise,
  // and on a table not yet given the column.
  std::optional<std::int64_t> esp_forgotten_at;
};

// A device that tried to log in over a segment and was refused as its board: the operator may
// take it as the board. One per segment, address and MAC, with its latest try (as written: at
// most every REFUSAL_RESEEN_S).
struct Refusal {
  std::int64_t vlan = 0;
  std::string ip;
  std::string mac;
  std::int64_t at = 0;
  bool operator==(const Refusal&) const = default;
};
// The refused devices a segment keeps. Listed in the order they came; a new one takes a place
// only while there is one free or a listed device has stopped trying (not seen for as long as
// a board counts as present, BOARD_PRESENT_S): a device that keeps trying is never pushed off
// by others, however many MACs they show.
inline constexpr std::size_t REFUSALS_KEPT = 8;
// A listed device's try is written again no sooner than this after the last one written: a
// device looping logins costs a read, not a write, per try.
inline constexpr std::int64_t REFUSAL_RESEEN_S = 60;

// A segment's effective caps in kbps; 0 means no usable value (the shaper's "unset").
struct Caps {
  std::int64_t per_client_down_kbps = 0;
  std::int64_t per_client_up_kbps = 0;
  std::int64_t total_down_kbps = 0;
  std::int64_t total_up_kbps = 0;
};

// The operator's global caps as the settings store answers them (integers or their text);
// a key the caller does not need may stay empty.
struct CapDefaults {
  RawValue per_client_down_kbps{};
  RawValue per_client_up_kbps{};
  RawValue total_down_kbps{};
  RawValue total_up_kbps{};
};

// --- registry ---

// Creates the tables (the segments and their refused devices) and adds any of the fourteen
// later columns an older copy lacks (one info line per added column). Idempotent; never
// throws (a failure is logged and retried by the next call).
void init();

// Ascending by VLAN. Never throws: a failure is logged and gives an empty list. For display.
std::vector<Segment> list_all();
// Every segment's refused devices, ascending by VLAN and the latest first; a failed read
// throws the database's error, a missing table holds none.
std::vector<Refusal> read_refusals();
// Empties every segment's list of refused devices on the caller's connection, inside the
// transaction that sets a new router-API password: the list holds devices that knew the old
// one, and those that keep trying would keep their places (REFUSALS_KEPT) ahead of the board
// given the new one. Answers how many were listed; throws the database's error.
std::int64_t unlist_refusals_in(SQLite::Database& conn);
// The same for code that writes or moves something from the answer: a failed read throws the
// database's error instead of answering "no segments". A missing table holds no segment and
// gives an empty list.
std::vector<Segment> read_all();
// Absent when no row has the VLAN; a failed read throws (the database's error), for callers
// that must not take it for a missing row. Read on the thread's kept connection.
std::optional<Segment> find(std::int64_t vlan);
// find, with a failed read logged and given as absent.
std::optional<Segment> get(std::int64_t vlan);
std::int64_t count();                                      // 0 on failure, silently
std::optional<std::string> get_esp_ip(std::int64_t vlan);  // absent when unset or on failure
// How long after it was last seen (its login, then its requests) a recorded board counts as
// present: its bypass lasts as long. Longer than the router API keeps a silent connection
// open (600 s) with a minute of requests between two sightings on top, so a board that holds
// its connection stays present.
inline constexpr std::int64_t BOARD_PRESENT_S = std::int64_t{15} * 60;
// Seen within BOARD_PRESENT_S of now, either way (a clock set back included).
bool board_present(const std::optional<std::int64_t>& seen, std::int64_t now);
// A listed device keeps its place while it tries: its last try lies within BOARD_PRESENT_S
// before now. One listed ahead of now was written before the clock was set back.
bool still_trying(const Refusal& listed, std::int64_t now);
// A segment's list takes no new device: REFUSALS_KEPT of those listed are still trying, and
// while they go on the board may be crowded out. `listed` holds the segment's devices.
bool refusals_full(const std::vector<Refusal>& listed, std::int64_t now);

// What became of a device that logged in over a segment.
enum class Claim {
  recorded,    // the segment's board: the first one, or the recorded one again
  refused,     // any other device while a board is recorded: nothing of the board changed
  forgotten,   // any device while the board is forgotten: the operator takes one
  no_segment,  // the VLAN has no row
};
struct ClaimResult {
  Claim outcome = Claim::no_segment;
  std::optional<std::string> board;        // when refused: the recorded board's address
  std::optional<std::int64_t> board_seen;  // and when it was last seen
  bool listed = false;  // refused or forgotten: the device is on its segment's list
};

// The device at `ip` with `mac` (lower case), logged in to the router API over the segment
// `vlan` at `now`, claims to be its board, in one transaction on the caller's connection (the
// router API's kept one). Every customer may know the router-API password, so only the
// device recorded as the board (address and MAC) is the board, however long it was silent;
// another one is taken only as the segment's first board, never while one is recorded or
// after the operator forgot it. A board recorded before MACs were kept gets the MAC of its
// first login from its address. A refused device is listed for the operator (Refusal), who
// may take it as the board. A failure reaches the caller; nothing is written then.
ClaimResult claim_board_in(SQLite::Database& conn, std::int64_t vlan, std::string_view ip,
                           std::string_view mac, std::int64_t now);
// Whether the device is the segment's recorded board (a board without a MAC yet: by address),
// read on the caller's connection; false for a missing row.
bool is_board_in(SQLite::Database& conn, std::int64_t vlan, std::string_view ip,
                 std::string_view mac);
// The same, and when it is, its sighting moves to `now`, in one transaction. Nothing else is
// written: a device that is no longer the board claims nothing here.
bool sight_board_in(SQLite::Database& conn, std::int64_t vlan, std::string_view ip,
                    std::string_view mac, std::int64_t now);

// The operator's changes of a segment's board, each in one transaction, each acting on the
// device the page showed (address and MAC) and only while the record still shows it.
enum class BoardChange {
  done,
  changed,     // the record is no longer what the operator was shown
  in_pool,     // a dynamic pool address would displace a board recorded outside the pool
  no_segment,  // the VLAN has no row
};
// The refused device becomes the segment's board, seen when it last tried, in place of any
// recorded one, and the board is no longer forgotten. A device on the segment's DHCP pool
// never displaces a board recorded outside it: a customer can be leased such an address.
// Throws the database's error.
BoardChange take_refused_board(std::int64_t vlan, std::string_view ip, std::string_view mac);
// The segment's board (`mac` empty for one recorded before MACs were kept) is forgotten at
// `now`: no login claims the record until the operator takes a device. Throws the
// database's error.
BoardChange forget_board(std::int64_t vlan, std::string_view ip, std::string_view mac,
                         std::int64_t now);
// Whether the address lies in the segment's DHCP pool; false for one that does not parse.
bool in_pool(const Segment& row, std::string_view ip);

// Whether the segment takes part in the central voucher pool; false for a missing row and
// on any failure.
bool centralize_vouchers(std::int64_t vlan);
// SubVendoError "not_found" for a VLAN without a row, "db_error" on any other failure.
void set_centralize_vouchers(std::int64_t vlan, bool on);
// Both octets written together; absent clears one back to its default. SubVendoError
// "vlan_not_found" for a VLAN without a row. The admin checks the ranges before storing.
void set_pool(std::int64_t vlan, std::optional<std::int64_t> start_octet,
              std::optional<std::int64_t> end_octet);
// The four overrides written together; absent clears one back to the global value.
void set_bandwidth(std::int64_t vlan, std::optional<std::int64_t> per_client_down,
                   std::optional<std::int64_t> per_client_up,
                   std::optional<std::int64_t> total_down, std::optional<std::int64_t> total_up);

// For segment creation and removal only, which check the VLAN with validate_vlan first and
// handle the segment's interface. insert_row throws SubVendoError "vlan_taken" when the VLAN
// has a row; delete_row is true when a row went (its refused devices with it), and never
// throws (a failure is logged).
void insert_row(std::int64_t vlan);
bool delete_row(std::int64_t vlan);

// --- addressing ---

// The VLAN id of a new or deleted segment, 11..254; VLAN 10 is the primary LAN, no segment.
// SubVendoError "vlan_not_int" or "vlan_out_of_range".
std::int64_t validate_vlan(const RawValue& vlan);

// std::invalid_argument for a VLAN outside 0..255 (no address can be built).
std::string subnet_for_vlan(std::int64_t vlan);   // "10.0.11.0/24"
std::string gateway_for_vlan(std::int64_t vlan);  // "10.0.11.1"
std::string vlan_iface(std::int64_t vlan);        // "eth0.11"
std::string profile_name(std::int64_t vlan);      // "taluvex-vlan-11"
std::int64_t vendo_index_for_vlan(std::int64_t vlan);

// The segment of a client address: the third octet of a strict 10.0.<11..254>.x address, or
// absent (the primary LAN) for anything else and for an address inside the primary LAN,
// which may itself be one of those /24s. The primary LAN is read from the settings when not
// passed and only for an address that looks like a segment's; callers that look up many
// addresses pass it. Does not consult the registry. Never throws.
std::optional<std::int64_t> vlan_for_ip(std::string_view ip,
                                        const std::optional<ipv4::Network>& primary_lan = {});

// A host address of the segment: 10.0.<vlan>.2 to .254 (.1 is the box). False for any other
// text, and for a VLAN outside 0..255.
bool is_segment_host(std::int64_t vlan, std::string_view ip);

// The segment's DHCP pool (first, last) as dotted quads: stored octets within
// POOL_MIN_OCTET..POOL_MAX_OCTET win, each bound by itself, else .100 / .250. The stored order
// is kept. Given a VLAN, its row is read (a missing row gives the defaults); callers holding
// the row pass it instead. std::invalid_argument for a VLAN outside 0..255.
std::pair<std::string, std::string> pool_for_vlan(std::int64_t vlan);
std::pair<std::string, std::string> pool_for_vlan(const Segment& row);

// Effective caps: for the primary LAN (absent VLAN) the defaults as integers; for a segment,
// per cap its stored override when within BW_MIN_KBPS..BW_MAX_KBPS, else the default. Given
// a VLAN, its row is read; callers holding the row pass it instead. Never throws.
Caps bandwidth_for_vlan(std::optional<std::int64_t> vlan, const CapDefaults& defaults);
Caps bandwidth_for_vlan(const Segment& row, const CapDefaults& defaults);

}  // namespace taluvex::remote_vendos
