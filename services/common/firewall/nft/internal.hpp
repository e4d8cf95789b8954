// What the nft source files share and nothing outside them uses.
#pragma once

#include <spdlog/logger.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/file_lock.hpp"
#include "common/base/fmt.hpp"
#include "common/base/seams.hpp"
#include "common/firewall/nft.hpp"

namespace taluvex::nft::internal {

std::shared_ptr<spdlog::logger> logger();

// "inet taluvex <name>": a set or chain of the system's table in nft's command language.
std::string in_table(std::string_view name);

// run_nft with a limit of its own in place of NFT_TIMEOUT.
std::string run_nft_within(const std::vector<std::string>& args, std::chrono::milliseconds limit);

// Runs "nft -f -" with the commands on standard input: nft applies them as one transaction,
// all or nothing. Fails like run_nft; the message keeps nft's diagnostics without the
// echoed input, which for a large batch would repeat the whole batch.
void run_nft_transaction(const std::string& commands,
                         std::chrono::milliseconds limit = NFT_TIMEOUT);

// A failed delete or listing whose target (element, rule, chain, set or table) is absent.
bool is_absent(const NftError& e);

// The value between single quotes, as the refusal messages show it.
std::string quoted(std::string_view value);

// NftError "timeout must be positive, got N" for a time-out below 1 s.
void require_positive(std::int64_t timeout_seconds);
// NftError "invalid IPv4 address: '...'" unless ip is a strict dotted quad.
void require_ipv4(std::string_view ip);
bool valid_iface(std::string_view iface);
// NftError "invalid interface name: '...'" unless iface is 1-15 of [A-Za-z0-9._-].
void require_iface(std::string_view iface);

// NftError "mark must be 1..2^32-1, got N" for a mark out of range.
void require_mark(std::int64_t mark);

// A runtime chain: a base chain on prerouting at its priority, the lookups its rules use, and
// its rules (each one line of nft's language without "add rule <table> <chain>").
struct RuntimeChain {
  const char* name;
  const char* priority;
  std::vector<const char*> lookups;
  std::vector<std::string> rules;
};
const RuntimeChain& client_mark_chain();
const RuntimeChain& tether_chain();

// Creates the chain and the lookups its rules use when they are missing, then gives the chain
// its rules alone, emptying the lookups too when empty_lookups, in one transaction. NftError
// when that fails.
void reset_runtime_chain(const RuntimeChain& chain, bool empty_lookups);
// The same as commands for a transaction that also loads the table, nothing emptied.
std::string runtime_chain_commands(const RuntimeChain& chain);

// An element of a client map or set: the lookup it is in, its key, and the mark (map) or the
// packets counted (set).
struct ClientElement {
  const char* lookup = nullptr;
  std::string iface;
  std::string ip;
  std::int64_t value = 0;
};

// The elements of the map or set, asked of the kernel (no process). A missing table or lookup
// holds none when absent_is_empty, and throws NftError otherwise; any other failure throws
// NftError "listing <name>: ...".
std::vector<ClientElement> list_client_elements(const char* lookup, bool absent_is_empty);

// Adds the elements in one transaction (marks are their values; a set's value is ignored).
void add_client_elements(const std::vector<ClientElement>& elements);

// Deletes the elements in one transaction; NftError when nft refused it.
void delete_client_elements(const std::vector<ClientElement>& elements);

// Where the tests step into the module; each runs when set.
struct Seams {
  // Before each transaction of delete_client_elements: the tests act there as another process
  // would between a listing and its deletions.
  std::function<void(const std::vector<ClientElement>& elements)> before_deleting_elements{};
  // Before each dump of the authorized set: the tests throw std::system_error there as a kernel
  // that refuses or interrupts the dump, or hold the reader there.
  std::function<void()> before_dumping_authorized{};
  // When an nft run finds a load holding the table, before it waits for the load.
  std::function<void()> before_waiting_for_a_load{};
};
// None set, but while a ScopedSeams lives.
extern seams::Slot<Seams> installed_seams;
inline const Seams& seams() { return installed_seams.get(); }
using ScopedSeams = seams::Scoped<installed_seams>;

// The share of the table every nft run takes, into share, waiting while a load holds it; none
// while this thread holds the load's own hold, or where the lock cannot be had at all (the
// run then goes on without it: letting a customer through must not wait on a lock file).
void share_state(std::optional<file_lock::Shared>& share);

// Deletes every element of the addresses from the lookups, from one listing of each, in
// transactions of a bounded number of addresses (an address's elements always in one). A
// transaction nft refuses is listed again and tried once more; should that fail too, each of
// its elements goes on its own, so that one element nft will not delete keeps no other.
// Quiet for a missing table or lookup; NftError when a lookup cannot be listed otherwise.
void remove_client_elements(const std::set<std::string>& ips,
                            const std::vector<const char*>& lookups);

// Makes the wanted elements' addresses hold, in the lookups, the wanted elements and no
// others, from one listing of each lookup and one transaction: a map's element already as
// wanted (its key and its mark) stays as it is, the addresses' other elements are deleted and
// the missing ones added in the same transaction, so that no run ever leaves an address
// without its mark. A set's elements are always replaced, so their counts start afresh. A
// transaction nft refuses (another process changed the elements after the listing) is listed
// and tried once more. Returns the elements added; NftError when nft refused it again or a
// lookup cannot be listed.
std::vector<ClientElement> replace_client_elements(const std::vector<ClientElement>& wanted,
                                                   const std::vector<const char*>& lookups);

// One entry of the kernel's IPv4 neighbour table, as rtnetlink gives it.
struct KernelNeighbour {
  int ifindex = 0;
  std::string ip;
  std::string mac;          // lower-case; empty when the entry carries no link-layer address
  std::uint16_t state = 0;  // the kernel's NUD_* bits
};

// Every entry of the IPv4 table, in the kernel's order, from one dump. Throws
// std::system_error when the table cannot be read.
std::vector<KernelNeighbour> dump_ipv4_neighbours();
// The entry for exactly this address on the interface, whatever its state; none when the
// kernel has none. Throws std::system_error, ENODEV for an interface that does not exist.
std::optional<KernelNeighbour> get_ipv4_neighbour(std::string_view iface, std::string_view ip);
// The entry for the address on the interface the box reaches it by directly, as its routes
// say; none for an address behind a gateway or without a route, local to the box, or without
// an entry. Throws std::system_error when the kernel cannot be asked.
std::optional<KernelNeighbour> get_on_link_neighbour(std::string_view ip);
// Whether the inet table's set holds an element with this key (the key's bytes as the set's
// type stores them), expired elements not counted. A missing table or set holds nothing.
// Throws std::system_error when the kernel cannot be asked.
bool inet_set_has(std::string_view table, std::string_view set,
                  const std::vector<unsigned char>& key);
// An element of a set or map as the kernel holds it: its key's bytes, a map's 32-bit value and
// a counter's packets.
struct KernelSetElement {
  std::vector<unsigned char> key;
  std::optional<std::uint32_t> data;
  std::optional<std::uint64_t> packets;
};
// Asked after each message of a set's dump is read: true takes the message for one the kernel
// flagged interrupted (NLM_F_DUMP_INTR, after a ruleset change in the middle of the dump). The
// seam through which a test interrupts a dump where it chooses.
using DumpInterrupted = std::function<bool()>;
// Every element of the inet table's set or map, from one whole dump: a dump that a ruleset
// change interrupted is asked again on a socket of its own (the rest of the interrupted answer
// must never be read as the new one), up to DUMP_TRIES dumps. Throws std::system_error when
// the kernel cannot be asked or refuses (ENOENT: no such table or set), or EINTR when every
// dump was interrupted: the whole set or none.
inline constexpr int DUMP_TRIES = 3;
std::vector<KernelSetElement> dump_inet_set_elements(std::string_view table, std::string_view set,
                                                     const DumpInterrupted& interrupted = {});
// The interface's name now; empty when it has gone.
std::string iface_name(int ifindex);
// The interface's index now; 0 when there is no interface of that name.
int iface_index(std::string_view name);

}  // namespace taluvex::nft::internal
