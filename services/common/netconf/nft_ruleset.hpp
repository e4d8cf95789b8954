// The box's whole packet filter as one file: rendered from the LAN layout, the segments, the
// PPPoE switch, the WAN-admin gate and the sub-vendo admin switch; written only once nft has
// accepted it, since nftables.service loads the same file at boot and a refused file would
// leave the box without its redirect, NAT and WAN drops. The file starts with "flush ruleset":
// load it only through load() (or write_and_reload), which adds back in the same transaction
// the run-time state of the live table (the authorized customers with the time each has left,
// the bypass and walled-garden members, the clients' marks and counters, the runtime chains),
// so that no packet and no pass of the session daemon ever sees a paying customer missing.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/config/admin_port.hpp"
#include "common/netconf/nm.hpp"

namespace taluvex::nft_ruleset {

inline constexpr const char* MANAGED_PATH = "/etc/nftables.conf";
inline constexpr std::chrono::seconds NFT_FILE_TIMEOUT{10};
// A board at boot (an SD card, every unit starting at once) can take far longer than the
// running box's limit to check and load the whole file.
inline constexpr std::chrono::seconds BOOT_NFT_FILE_TIMEOUT{60};

// (true, "") on success; (false, "render failed: ...", "write failed: ...",
// "nft reload failed: ...", "nft reload timed out" or "reload error: ...") otherwise.
// Where a write stopped, which only the message said before: a read the render needs failed
// (the database locked or damaged), the render refused a value it read (a setting that makes
// no ruleset), or the rendered file was not put in place (nft refused it, or the write
// failed). none for a success and for the failures of a load.
enum class Failure { none, input_unreadable, value_refused, not_put_in_place };

struct Result {
  bool ok = false;
  std::string message;
  Failure failure = Failure::none;
  bool operator==(const Result&) const = default;
};

// What render throws when an input of the file could not be read.
class InputUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The complete ruleset text; sbc_ip (trimmed) is the box address, the LAN layout's when
// absent or empty. Throws std::invalid_argument when a value bound for the file is unsafe or
// unusable: a box address that is not a dotted quad, an interface name the lan_iface
// setting would refuse, a segment VLAN that forms no network; InputUnreadable
// "sub-vendo read failed: ..." when the segments cannot be read, "setting <key> could not be
// read" for lan_subnet (unless sbc_ip is given), lan_iface, pppoe_enabled and admin_port (the
// port the admin recorded, which the rules guard). An unreadable
// sub_vendo_admin_access or WAN-admin gate renders the closed form instead.
std::string render(std::optional<std::string_view> sbc_ip = std::nullopt);

// The input chain's accept rule of the admin's port for an open gate, with its comment and a
// blank line after it;
// "" for a closed gate, and "" with a warning for an open one the rule cannot be built from
// (a subnet that is not a strict CIDR network, no url).
std::string wan_admin_block(const nm::Gate& gate, int admin_port = admin_port::DEFAULT_PORT);

// render, then the file replaced atomically (0644) once `nft -c` accepted it (within limit).
// Nothing is loaded; the previous file stays on any failure.
Result write_only(std::optional<std::string_view> sbc_ip = std::nullopt,
                  std::chrono::seconds limit = NFT_FILE_TIMEOUT);

// The file at path loaded with the live table's run-time state in one nft transaction: all of
// it or nothing. When the live state cannot be read, nothing is loaded: (false, "nft reload
// refused: the live state could not be read: ...").
Result load(const char* path, std::chrono::seconds limit = NFT_FILE_TIMEOUT);

// write_only, then load(MANAGED_PATH).
Result write_and_reload(std::optional<std::string_view> sbc_ip = std::nullopt,
                        std::chrono::seconds limit = NFT_FILE_TIMEOUT);

// The box address render uses, trimmed (as the success line shows it).
std::string ip_for_log(std::optional<std::string_view> sbc_ip);

}  // namespace taluvex::nft_ruleset
