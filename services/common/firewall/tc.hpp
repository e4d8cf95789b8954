// The traffic shaper: one HTB tree per download interface and one upload tree on the WAN
// holding the operator's totals, a download and an upload class per paying client inside
// them, and the caps of PPPoE subscriber sessions. Every tc invocation passes through the
// runner here; a client's removal, the reading of its classes before an add and the reading
// of the classes' byte counters ask the kernel over rtnetlink instead. Shaping is best effort:
// the public shaping operations log a failed command and go on, since a customer's access
// lives in the firewall and never depends on shaping.
//
// One number ties a client together: its class minor, (segment index << 8) | last octet,
// names its two classes, its upload fw filter and the firewall mark the portal gives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace taluvex::tc {

inline constexpr const char* TC_BIN = "/usr/sbin/tc";
// The historical primary-LAN port; the trees follow the effective LAN interface, and only
// the tear-down still names this one.
inline constexpr const char* LAN_IFACE = "eth1";
// WAN egress: the one upload tree and every client's upload class.
inline constexpr const char* WAN_IFACE = "eth0";
inline constexpr const char* ROOT_HANDLE = "1:";
inline constexpr const char* PARENT_CLASS_ID = "1:1";
inline constexpr const char* DEFAULT_MINOR_HEX = "ffff";
inline constexpr const char* DEFAULT_CLASS_ID = "1:ffff";
// Each download tree's hash table of client filters, 256 buckets keyed on the destination's
// last octet: a packet is tried against the filters of its own bucket, not those of every
// client, and a filter's deletion searches one bucket.
inline constexpr const char* DOWNLOAD_HASH_TABLE = "2:";
inline constexpr const char* CLIENT_RATE_FLOOR_KBIT = "8kbit";
inline constexpr std::int64_t CLIENT_RATE_FLOOR_KBPS = 8;
inline constexpr std::chrono::seconds TC_TIMEOUT{5};

// A failed tc command or a refused address; the message is the whole of it.
class TcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --- runner and numbering ---

// Runs TC_BIN with the arguments (each one argv word, no shell) and returns its standard
// output. Throws TcError "tc failed: <stderr, else stdout, trimmed>", "tc timed out" or
// "/usr/sbin/tc not found"; any other failure to start it throws std::runtime_error. With
// ignore_existing, a failure saying the object is already there or already gone, or that
// the interface does not exist, returns "" instead.
std::string run_tc(const std::vector<std::string>& args, bool ignore_existing = false);

// "5000kbit"; values below 1 give "1kbit". One kbps of the settings is one kbit/s of tc.
std::string kbps_to_kbit(std::int64_t kbps);

// The address unchanged when it is a strict dotted quad; else TcError
// "invalid IPv4 address: '<address>'".
std::string validate_ip(std::string_view ip);

// 0 for the primary LAN (no VLAN), VLAN - 10 for a segment; no range check.
std::int64_t vendo_index_for_vlan(std::optional<std::int64_t> vlan);
// The effective primary-LAN interface, looked up at every call.
std::string primary_lan_iface();
// Where a segment's download tree lives: the primary LAN's interface for no VLAN, else
// eth0.<vlan>.
std::string download_iface_for_vlan(std::optional<std::int64_t> vlan);
// "1:1" for the primary LAN, else "1:" and (index << 8) in hex: 1:100, 1:200, ... 1:f400.
std::string vendo_parent_id(std::int64_t vendo_index);
// The client class minor, also the client's firewall mark. Only the VLAN selects the
// segment; the address gives its last octet. TcError for an invalid address.
std::int64_t class_minor_for_ip(std::string_view ip, std::optional<std::int64_t> vlan = {});
// "1:" and the minor in lower-case hex: 10.0.10.123 gives 1:7b.
std::string client_class_id(std::string_view ip, std::optional<std::int64_t> vlan = {});

// --- trees ---

// Rebuilds every tree: the download tree on the effective LAN interface and on every
// segment's interface, and the upload tree on the WAN with a parent class per segment.
// Every client class and filter on them goes; the caller re-adds the active clients
// (add_client_classes). The commands run batched, a few tc processes whatever the number of
// segments. Failures are logged; each tree stands alone. When the segment list cannot be
// read, only the primary LAN's tree is rebuilt: the segments' and the upload tree stay.
void setup_root_qdiscs(std::int64_t total_down_kbps, std::int64_t total_up_kbps);
// Deletes the root qdisc of eth1, the effective LAN interface, eth0 and every segment's
// interface. Failures are logged.
void tear_down_qdiscs();
// Whether an HTB root with handle 1: is on the interface (the effective LAN interface when
// none is given). False for a name that is no interface name, or when tc fails.
bool is_initialized(const std::optional<std::string>& iface = {});

// --- per-client classes ---

struct ClientCap {
  std::string ip;
  std::int64_t down_kbps = 0;
  std::int64_t up_kbps = 0;
  std::optional<std::int64_t> vlan;  // absent: the primary LAN
  bool operator==(const ClientCap&) const = default;
};

// Gives one client its download class and filter on its segment's interface (in the tree's
// hash table, the bucket of its last octet) and its upload class and fw filter (handle = its
// minor) on the WAN. A client whose class exists keeps it and its ceilings; a class parked by
// a removal is changed back to the client's ceilings instead (read over rtnetlink first; when
// that read fails, a warning, and the class is replaced: created, or changed to the client's
// ceilings, so that no parked class is left at its parked ceiling). Failures are logged and
// swallowed.
void add_client_class(std::string_view ip, std::int64_t down_kbps, std::int64_t up_kbps,
                      std::optional<std::int64_t> vlan = {});
// The same for many clients (a rebuild's re-shaping) in two tc processes: the classes, then
// the filters of the clients whose classes went in. Logs as add_client_class does for each
// and returns the clients of which a command failed (an invalid address included), in order.
std::vector<ClientCap> add_client_classes(const std::vector<ClientCap>& clients);
// Removes the client's filters and parks its classes (see below); vlan must be the one it was
// added with. Only this client's download filters go (duplicates of them too); failures are
// debug lines. An object already gone, or on an interface that does not exist, counts as
// removed. A class a filter may still send to is left as it is.
//
// A parked class is kept, changed in place to rate 8kbit, ceil 1gbit, prio 7, until the next
// rebuild or the next client of its number: the kernel deletes (and creates) a class in time
// growing with the classes on its interface, and changes one in constant time. Nothing
// sends to it, and no listing here shows it.
void remove_client_class(std::string_view ip, std::optional<std::int64_t> vlan = {});

struct ClientAddress {
  std::string ip;
  std::optional<std::int64_t> vlan;  // the one the client was added with
  bool operator==(const ClientAddress&) const = default;
};

// The same for many clients (the ends of a session pass) over one rtnetlink socket and no
// tc process: a filter listing per download interface, then every filter, then every class.
// Logs as remove_client_class does for each.
void remove_client_classes(const std::vector<ClientAddress>& clients);

struct ClientClass {
  std::string class_id;  // rebuilt from the minor: "1:96"
  std::int64_t minor = 0;
  std::string rate;  // tc's own words: "8Kbit", "5Mbit"
  std::string ceil;
  bool operator==(const ClientClass&) const = default;
};

// The client classes on an interface (the effective LAN interface when none is given), in
// tc's order; the total, default and segment parent classes and the parked classes are left
// out. Empty when tc fails or the name is no interface name; nothing is logged.
std::vector<ClientClass> list_client_classes(const std::optional<std::string>& iface = {});

// --- client class byte counters ---

// The live traffic table's counters: each client class's cumulative "Sent" bytes by minor.
using ClassBytes = std::map<std::int64_t, std::int64_t>;
inline constexpr std::chrono::seconds COUNTER_TIMEOUT{3};

// A client's class: neither the total class 1:1 nor the default 1:ffff, and a low byte that is
// not 0 (1:100, 1:200, ... are the segments' upload parents).
bool is_client_minor(std::int64_t minor);
// The live client classes' counters of an interface, read over rtnetlink (parked classes are
// no one's and are passed over): none when the kernel cannot be asked (within COUNTER_TIMEOUT)
// or the interface does not exist, a reading that failed and not one of no classes; empty when
// the name is no interface name.
std::optional<ClassBytes> read_class_bytes(const std::string& iface);
// The same for several interfaces over one socket, merged: minors of different segments differ
// in their high byte, so they never collide. An interface that does not exist (or is no
// interface name) adds nothing; the others still count. None when the kernel cannot be asked.
std::optional<ClassBytes> read_class_bytes(const std::vector<std::string>& ifaces);

// --- PPP sessions ---

// Caps a PPPoE session's interface: download (egress) through an HTB root with one class,
// upload (ingress) through a policer. A direction without a positive rate is left alone.
// Only pppd's interface names (ppp and digits) are touched; any other is refused with a
// warning.
void shape_ppp_iface(std::string_view iface, std::optional<std::int64_t> down_kbps,
                     std::optional<std::int64_t> up_kbps);
// Deletes both qdiscs of a session's interface; an empty name does nothing.
void unshape_ppp_iface(std::string_view iface);

}  // namespace taluvex::tc
