// The runtime interface to the kernel firewall: every nft invocation of the system's table
// passes through one runner here. Who passes the captive portal (the authorized set), which
// boards bypass it, the walled-garden flush, the live WAN-admin rule probe, the neighbour
// table, the per-client marks the upload shaper keys on and the counters that reveal
// connection sharing. The table and its sets come from the rendered ruleset; this module
// only changes their contents, and creates its two runtime chains, which classify each packet
// with one lookup in a map or set keyed on its input interface and source address: their cost
// per packet does not grow with the number of clients.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/file_lock.hpp"

namespace taluvex::nft {

inline constexpr const char* NFT_BIN = "/usr/sbin/nft";
inline constexpr const char* TABLE_FAMILY = "inet";
inline constexpr const char* TABLE_NAME = "taluvex";
inline constexpr const char* SET_NAME = "authorized_macs";
inline constexpr const char* VENDO_BYPASS_SET = "vendo_bypass";
inline constexpr const char* WALLED_GARDEN_SET = "walled_garden";
inline constexpr const char* CLIENT_MARK_CHAIN = "client_mark";
inline constexpr const char* TETHER_CHAIN = "tether_watch";
// The clients' marks, and the clients whose own and whose one-hop-further packets are counted,
// each keyed on input interface and source address; the sets count per element.
inline constexpr const char* CLIENT_MARK_MAP = "client_marks";
inline constexpr const char* TETHER_OWN_SET = "tether_own";
inline constexpr const char* TETHER_HOP_SET = "tether_hop";

// A map or set of the table the client chains look up: its kind ("map" or "set"), name and
// what nft takes between its braces. The rendered ruleset declares them, and the chain resets
// add them when missing (a box whose ruleset was rendered before they existed).
struct ClientLookup {
  const char* kind;
  const char* name;
  const char* spec;
};
inline constexpr std::array<ClientLookup, 3> CLIENT_LOOKUPS{{
    {"map", CLIENT_MARK_MAP, "typeof iifname . ip saddr : meta mark;"},
    {"set", TETHER_OWN_SET, "typeof iifname . ip saddr; counter;"},
    {"set", TETHER_HOP_SET, "typeof iifname . ip saddr; counter;"},
}};
// Initial TTLs of a device's own packets, and the same after one more hop behind it.
inline constexpr std::array<int, 3> TTL_DIRECT{64, 128, 255};
inline constexpr std::array<int, 3> TTL_ONE_HOP{63, 127, 254};
// The element time-out the captive portal gives a MAC it adds or refreshes.
inline constexpr std::int64_t PRESENCE_WINDOW_SECS = 30;
inline constexpr std::chrono::seconds NFT_TIMEOUT{5};
// The read of the whole live table every load of the ruleset starts with (runtime_state_commands):
// nft lists every client's elements and counters as JSON, and a read cut short refuses the
// load. With 10,000 clients it took 1.9 s on amd64 at load 31 (nft alone 7.3 s at load 35), and
// 39 to 57 s on the emulated board (2,500 clients: 20 to 23 s); see bench/README.md. Under
// NFT_TIMEOUT a busy box refused every load.
inline constexpr std::chrono::seconds STATE_READ_TIMEOUT{60};
// A batch of changes to the authorized set (apply_authorized_changes): the renewal of every
// present customer's element. On the board, busy with an upgrade's restarts, one took more
// than NFT_TIMEOUT; cut there, it renewed nobody and the customers lapsed until a later pass.
// A renewal that ends late still puts them back, so it gets the time of an element's window.
inline constexpr std::chrono::seconds ELEMENT_BATCH_TIMEOUT{20};
inline constexpr std::chrono::seconds NEIGH_TIMEOUT{2};

// Where the loads of the whole ruleset and the writers of the table's elements meet: a load
// holds it alone from its read of the live table's run-time state until its transaction has
// committed, and every other nft run of this module shares it, so that an element added or
// deleted in between is neither lost nor brought back by the load.
inline constexpr const char* STATE_LOCK = "/run/taluvex/nft-state.lock";

// A load's hold on the table, for one scope, on one thread: that thread's own nft runs go on
// while it holds it, every other one waits. Where the lock cannot be had (held() false, the
// reason in error()) the load goes on without it.
class StateHold {
 public:
  StateHold();
  ~StateHold();
  StateHold(const StateHold&) = delete;
  StateHold& operator=(const StateHold&) = delete;

  bool held() const { return lock_.held(); }
  const std::string& error() const { return lock_.error(); }

 private:
  file_lock::Exclusive lock_;
};

// Where a renewal of customers' elements and a customer's Pause meet. A renewer holds it from
// its read of which devices an active session holds until its batch has committed, a Pause from
// its removal of the device until its own write has committed: a renewal that read the device
// as active before the Pause committed would otherwise put it back online after the Pause took
// it off, unbilled. Exclusive, between processes; where the lock cannot be had (held() false,
// the reason in error()) each goes on without it: a renewal must not wait on a lock file.
inline constexpr const char* RENEWAL_LOCK = "/run/taluvex/renewal.lock";

class RenewalHold {
 public:
  RenewalHold() : lock_(RENEWAL_LOCK) {}
  bool held() const { return lock_.held(); }
  const std::string& error() const { return lock_.error(); }

 private:
  file_lock::Exclusive lock_;
};

// Raised when an nft or ip command fails.
class NftError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs NFT_BIN with the arguments (each one argv word, no shell) and returns its standard
// output. A non-zero exit, a time-out or a missing NFT_BIN throws NftError with the
// command's message; any other failure to start it throws std::runtime_error.
std::string run_nft(const std::vector<std::string>& args);

// ---- authorized set ----

// The MAC trimmed and lower-cased; NftError "invalid MAC address: '<that text>'" unless it
// is six colon-separated pairs of hex digits.
std::string normalize_mac(std::string_view mac);

// Adds the MAC with its own time-out (adding a present MAC leaves its time as it was).
// Throws NftError for a refused MAC, a time-out below 1 or a failed command.
void add_authorized_mac(std::string_view mac, std::int64_t timeout_seconds);
// Deletes the MAC (absent is fine) and adds it again with the new time-out.
void refresh_authorized_mac(std::string_view mac, std::int64_t timeout_seconds);
// Deletes the MAC; absent is fine, any other failure throws NftError.
void remove_authorized_mac(std::string_view mac);

struct MacTimeout {
  std::string mac;
  std::int64_t timeout_seconds = 0;
};

struct MacFailure {
  std::string mac;  // normalised, or as given when it was refused
  std::string message;
  bool operator==(const MacFailure&) const = default;
};

// The single calls' end state for many MACs in one nft process and one transaction: each
// refreshed MAC present with its new time-out, each removed MAC absent (also when it is in
// both lists). Items refused by the single calls' checks are reported with their messages
// while the others go; when nft refuses the transaction, times out, is missing or cannot be
// started, nothing applied and every accepted MAC carries that message. Never throws. Empty
// when everything applied.
std::vector<MacFailure> apply_authorized_changes(const std::vector<MacTimeout>& refresh,
                                                 const std::vector<std::string>& remove);

// One element of the authorized set, as nft prints it (the MAC is not normalised again).
struct AuthorizedMac {
  std::string mac;
  std::optional<std::int64_t> timeout_s;  // the time-out it was added with
  std::optional<std::int64_t> expires_s;  // time left before the kernel drops it
  bool operator==(const AuthorizedMac&) const = default;
};

// The elements of the authorized set in nft's order, or nullopt when the set could not be
// read (nft failed, its table or set is missing, or its output is not a JSON listing).
// Callers that act on an empty set use this one, so a failed read never looks like
// "nobody is authorized". The second form also says why the read failed.
std::optional<std::vector<AuthorizedMac>> read_authorized_macs();
std::optional<std::vector<AuthorizedMac>> read_authorized_macs(std::string& failure);

// The same, with a failed read given as an empty list (for counts shown to the operator).
std::vector<AuthorizedMac> list_authorized_macs();

// The MACs of the authorized set (lower case, in the kernel's order), from one dump asked of
// the kernel (no process): what a pass over every present customer reads, where nft's own
// listing of a large set costs more than the rest of the pass. nullopt, and why in failure,
// when the set cannot be read (its table or set missing included).
std::optional<std::vector<std::string>> dump_authorized_macs(std::string& failure);

// Whether the MAC is in the authorized set now, asked of the kernel for that one element
// (no process, nothing listed). Throws NftError for a refused MAC and std::system_error when
// the kernel cannot be asked; a missing table or set holds nothing.
bool authorized_mac_present(std::string_view mac);

// ---- bypass and walled-garden sets, WAN-admin probe ----

// A board let out without a voucher: its device, a MAC and an address together, so that
// another device on the board's address gets nothing.
struct BoardDevice {
  std::string mac;
  std::string ip;
  bool operator==(const BoardDevice&) const = default;
};

// Replaces the members of vendo_bypass with the boards whose MAC and address (trimmed) are
// of the strict forms (others are dropped silently), in one transaction. False, with a debug
// line, when nft refused it or timed out: the members stay as they were, unless the set is of
// the type of an older ruleset that knew boards by their address alone, which is then emptied
// as far as nft lets it.
bool reset_vendo_bypass(const std::vector<BoardDevice>& boards);

// Empties walled_garden; false, with a debug line, when nft failed.
bool flush_walled_garden();

struct WanAdminProbe {
  bool present = false;  // a live rule accepts some source on the admin's port
  std::string subnet;    // the source it accepts, empty when none or a named set
  bool known = false;    // false only when the ruleset could not be read
  bool operator==(const WanAdminProbe&) const = default;
};

// Reads the live ruleset (not the rendered file) for the rule opening the admin to the WAN.
WanAdminProbe wan_admin_rule_present();

// ---- neighbour table ----

// The kernel's IPv4 neighbour table, read over rtnetlink (no process). Every read gives the
// entries `ip neigh show` lists that carry a link-layer address: NOARP entries, entries in
// no state, and FAILED and INCOMPLETE ones (which the kernel keeps without a MAC) are left
// out. NEIGH_TIMEOUT bounds the wait for the kernel's answer.

// The lower-cased MAC of the entry for exactly this address on the interface; nothing when
// there is none, the arguments are refused, the interface does not exist or the read fails.
std::optional<std::string> lookup_mac_for_ip(std::string_view ip,
                                             std::string_view interface = "eth1");
// The same on the first of the interfaces that exists (a LAN's own, then its fallback): the
// kernel's answer tells which exists, without a look at sysfs first.
std::optional<std::string> lookup_mac_for_ip(std::string_view ip,
                                             std::span<const std::string> interfaces);

// The lower-cased MAC of the device at this address, on whichever interface the box reaches it
// directly (the LAN, a segment, the WAN's own subnet); nothing for an address behind a
// gateway, one without an entry, a refused argument or a failed read.
std::optional<std::string> lookup_mac_of_peer(std::string_view ip);

// The lower-cased MACs of the interface's entries that are neither FAILED nor INCOMPLETE;
// empty when there are none, the interface name is refused or the read fails.
std::set<std::string> get_arp_macs(std::string_view interface = "eth1");

struct Neighbour {
  std::string ip;                  // the IPv4 address
  std::string mac;                 // lladdr, lower-cased
  std::vector<std::string> state;  // REACHABLE, STALE, PERMANENT, ... as ip prints them
  bool operator==(const Neighbour&) const = default;
};

// The interface's entries, in the kernel's order; empty when the name is refused, there is
// no such interface or the read fails.
std::vector<Neighbour> neighbours(std::string_view iface);

// An entry that is neither FAILED nor INCOMPLETE: the device answered lately.
bool is_present(const Neighbour& n);

struct DevNeighbour {
  std::string dev;  // the interface the entry belongs to
  Neighbour neighbour;
  bool operator==(const DevNeighbour&) const = default;
};

// Every interface's entries, from one read of the whole table, in the kernel's order. None
// when the table could not be read, so that callers judging presence never take a failure
// for an empty table; the second form also says why.
std::optional<std::vector<DevNeighbour>> all_neighbours();
std::optional<std::vector<DevNeighbour>> all_neighbours(std::string& failure);

// ---- per-client marks (chain client_mark, map client_marks) ----

// Creates the chain and the map when missing, empties the map and leaves the chain its one
// rule: a packet whose interface and source address the map holds takes their mark. Throws
// NftError when they cannot be created.
void reset_client_mark_chain();
// The same without emptying the map: every client keeps its mark.
void ensure_client_mark_chain();
// Gives the address the mark (1..2^32-1) for its packets from iface, in place of any earlier
// mark of the address: a mark already right stays (no process), any other goes in the
// transaction that adds this one. Throws NftError for a refused argument or failure.
void add_client_mark(std::string_view ip, std::int64_t mark, std::string_view iface = "eth1");
// Deletes every mark of the address. Quiet for an address that cannot have one and for a
// missing map; throws NftError when the map cannot be listed otherwise.
void remove_client_mark(std::string_view ip);

// ---- tether counters (chain tether_watch, sets tether_own and tether_hop) ----

struct TetherCounts {
  std::int64_t own_packets = 0;  // TTLs of the device's own packets
  std::int64_t hop_packets = 0;  // one hop further: something forwards for others
  bool operator==(const TetherCounts&) const = default;
};

// As reset_client_mark_chain, for the chain's two rules (own TTLs, then one hop further),
// each counting in its set.
void reset_tether_chain();
// The same without emptying the sets: every client keeps its counters and their counts.
void ensure_tether_chain();
// Replaces the address's pair of counters (own and hop) with fresh ones on iface, in one
// transaction. Throws NftError.
void add_client_tether_counters(std::string_view ip, std::string_view iface = "eth1");
// Same contract as remove_client_mark.
void remove_client_tether_counters(std::string_view ip);
// Counts by address (of an address counted on two interfaces, the one listed last). Throws
// NftError when a set cannot be read, so that a failed read never looks like no counts.
std::map<std::string, TetherCounts> read_tether_counters();

// ---- both, for many clients at once ----

struct ClientMark {
  std::string ip;
  std::int64_t mark = 0;
  std::string iface;
  bool operator==(const ClientMark&) const = default;
};
// Every mark the map holds, asked of the kernel (no process): a missing map holds none;
// throws NftError when it cannot be listed otherwise, so that a failed read never looks like
// no marks.
std::vector<ClientMark> read_client_marks();
// The clients of a transaction nft refused, which added none of their elements, and its words.
struct RefusedMarks {
  std::vector<ClientMark> clients;
  std::string failure;
};
// Gives each client its mark and its pair of tether counters, for a map and sets that hold
// none of these addresses (as right after the two resets): nothing is removed first. The
// clients go in nft transactions of at most 1,000 clients, a client's three elements always in
// one; returns the transactions nft refused, in order. Throws NftError for a refused
// argument, before anything runs.
std::vector<RefusedMarks> add_client_marks_and_counters(const std::vector<ClientMark>& clients);
// The same for a map and sets that may hold them already: a client that has its mark on its
// interface and both counters keeps them (and their counts) untouched; the others have any
// other elements of their address replaced in the same transaction that gives them theirs (a
// right mark stays, the counters start afresh), so that none is ever left without a mark.
// Throws NftError for a refused argument or when the map or a set cannot be listed, before
// anything changes.
std::vector<RefusedMarks> keep_client_marks_and_counters(const std::vector<ClientMark>& clients);
// Deletes every mark and tether counter of the addresses, as remove_client_mark and
// remove_client_tether_counters do for each, from one listing of the map and of each set and
// one nft transaction. When nft refuses it (an element another process deleted since the
// listing, say), they are listed again and the transaction tried once more; should that fail
// too, each element is removed on its own. Quiet for addresses that cannot have elements, for
// a missing map or set and for an empty list (no process); throws NftError when one cannot be
// listed otherwise.
void remove_client_marks_and_counters(const std::vector<std::string>& ips);

// ---- the run-time state across a load of the whole ruleset ----

// What a load of the ruleset file (which flushes every table first) adds in the same
// transaction so that none of the live table's run-time state is lost: the members of the
// authorized, bypass and walled-garden sets, each with the time it has left, the clients'
// marks and counters with their counts, and the runtime chains with their rules. "" when the
// table is not loaded (nothing to carry, as at boot). None, and why in failure, when the live
// table could not be read or holds an element of a form the services never add: a failed
// read is never taken for "nobody to carry".
std::optional<std::string> runtime_state_commands(std::string& failure);

}  // namespace taluvex::nft
