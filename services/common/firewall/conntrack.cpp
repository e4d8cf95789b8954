/*
 * Ends tracked IPv4 connections over netlink and keeps a file of the devices for which that
 * failed. A batch of devices is first turned into addresses through an index of the neighbour
 * table, then end_connections lists the kernel's table once and deletes the matching entries one
 * by one. Devices with a failed address go to the owed file, which retry_owed reads later, runs
 * through the same path and shortens by what was done. Changes to that file go through
 * update_owed, which holds a lock across the read and the write.
 */
#include "common/firewall/conntrack.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/base/atomic_file.hpp"
#include "common/base/file_lock.hpp"
#include "common/base/files.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/log.hpp"
#include "common/base/mac.hpp"
#include "common/base/text.hpp"
#include "common/firewall/conntrack_seams.hpp"
#include "common/firewall/netlink_socket.hpp"

namespace taluvex::conntrack {

seams::Slot<internal::Seams> internal::installed_seams;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("common.conntrack");
  return l;
}

// The subsystem goes in the high byte and the command in the low one: subsystem 1 with the delete
// command 2 gives 0x0102.
constexpr std::uint16_t message_type(std::uint8_t command) {
  return static_cast<std::uint16_t>((NFNL_SUBSYS_CTNETLINK << 8) | command);
}

// A connection to delete: the attributes that name it exactly, as the kernel listed them
// (its original tuple, its id, its zone when it has one).
using Names = std::vector<char>;

// The names are a copy of the attributes' bytes, because the deletions run after the listing, when
// the receive buffer they came from is no longer there to point into.
struct Found {
  Names names;
  std::vector<std::string> addresses;  // the listed ones it has
};

// Handed to on_connection as its user data: the addresses go in, the matches come out.
struct Listing {
  std::set<std::uint32_t> addresses;  // host order
  std::vector<Found> found;
};

using Attributes = std::map<int, const nlattr*>;

// Stores pointers into the message, not copies, so the map must not outlive the message.
// mnl_attr_get_type strips the nested flag, so the keys compare directly with the CTA_ constants.
// A type that occurs twice keeps its last attribute.
int on_attribute(const nlattr* attr, void* data) {
  (*static_cast<Attributes*>(data))[mnl_attr_get_type(attr)] = attr;
  return MNL_CB_OK;
}

Attributes nested(const nlattr* nest) {
  Attributes found;
  mnl_attr_parse_nested(nest, on_attribute, &found);
  return found;
}

void add_listed(const Attributes& ip, int type, const std::set<std::uint32_t>& addresses,
                std::vector<std::string>& has) {
  const auto it = ip.find(type);
  // The length is checked first because mnl_attr_get_u32 reads four bytes whatever the attribute
  // holds.
  if (it == ip.end() || mnl_attr_get_payload_len(it->second) != sizeof(std::uint32_t)) return;
  const std::uint32_t address = ntohl(mnl_attr_get_u32(it->second));
  if (addresses.contains(address)) has.push_back(ipv4::format(address));
}

// The listed addresses among the tuple's two ends.
std::vector<std::string> listed_addresses(const nlattr* tuple,
                                          const std::set<std::uint32_t>& addresses) {
  std::vector<std::string> has;
  const Attributes parts = nested(tuple);
  const auto ip = parts.find(CTA_TUPLE_IP);
  if (ip == parts.end()) return has;
  const Attributes ends = nested(ip->second);
  // A connection from a listed address to itself yields that address twice; the set in
  // Ended::failed folds the two.
  add_listed(ends, CTA_IP_V4_SRC, addresses, has);
  add_listed(ends, CTA_IP_V4_DST, addresses, has);
  return has;
}

// Copies the attribute with its header and padding, so that the next one starts on a 4-byte
// boundary. A zone has 4 bytes of header and 2 of value, so 6 bytes are copied as 8.
void append(Names& names, const nlattr* attr) {
  const auto* bytes = reinterpret_cast<const char*>(attr);
  names.insert(names.end(), bytes, bytes + MNL_ALIGN(attr->nla_len));
}

int on_connection(const nlmsghdr* message, void* data) {
  // The kernel answers a dump with messages of the "new" type, one per connection. Returning
  // MNL_CB_OK for anything skipped keeps the dump going, while MNL_CB_ERROR stops it.
  if (message->nlmsg_type != message_type(IPCTNL_MSG_CT_NEW)) return MNL_CB_OK;
  auto* listing = static_cast<Listing*>(data);
  Attributes attrs;
  if (mnl_attr_parse(message, sizeof(nfgenmsg), on_attribute, &attrs) < 0) return MNL_CB_ERROR;
  const auto tuple = attrs.find(CTA_TUPLE_ORIG);
  if (tuple == attrs.end()) return MNL_CB_OK;
  Found found{{}, listed_addresses(tuple->second, listing->addresses)};
  if (found.addresses.empty()) return MNL_CB_OK;
  // The id matters: should the same tuple have been reused by a newer connection since the
  // listing, the kernel finds the id different and answers ENOENT instead of deleting it. The zone
  // is sent only when the kernel listed one.
  for (const int type : {CTA_TUPLE_ORIG, CTA_ID, CTA_ZONE}) {
    if (const auto part = attrs.find(type); part != attrs.end()) append(found.names, part->second);
  }
  listing->found.push_back(std::move(found));
  return MNL_CB_OK;
}

// Builds the message at the start of the buffer and returns a pointer into it, so each call
// overwrites the previous request. AF_INET in the extra header keeps the dump to IPv4.
nlmsghdr* request(std::vector<char>& buffer, std::uint8_t command, std::uint16_t flags,
                  std::uint32_t seq) {
  nlmsghdr* message = mnl_nlmsg_put_header(buffer.data());
  message->nlmsg_type = message_type(command);
  message->nlmsg_flags = NLM_F_REQUEST | flags;
  message->nlmsg_seq = seq;
  auto* header = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(nfgenmsg)));
  header->nfgen_family = AF_INET;
  header->version = NFNETLINK_V0;
  header->res_id = 0;
  return message;
}

// One bad address rejects the whole list before a socket is opened. Duplicates collapse in the
// set.
std::set<std::uint32_t> checked_addresses(const std::vector<std::string>& ips) {
  std::set<std::uint32_t> addresses;
  for (const std::string& ip : ips) {
    const std::optional<std::uint32_t> address = ipv4::parse_address(ip);
    if (!address) throw std::invalid_argument("invalid IPv4 address: " + text::repr(ip));
    addresses.insert(*address);
  }
  return addresses;
}

// ---- what is owed ----

const std::string LOCK_PATH = std::string(OWED_PATH) + ".lock";

std::string word(const std::string& value) { return value.empty() ? "-" : value; }
std::string value(const std::string& word) { return word == "-" ? "" : word; }

// Lines that are not two words of a MAC (or "-") and an address (or "-") are dropped.
std::set<Device> read_owed() {
  std::set<Device> owed;
  std::string content;
  try {
    content = files::read_all(OWED_PATH);
  } catch (const std::system_error& e) {
    // A missing file means nothing is owed. Any other error must go up, or update_owed would take
    // the list for empty and write over what is there.
    if (e.code().value() == ENOENT) return owed;
    throw;
  }
  for (const std::string& line : text::split(content, '\n')) {
    const std::vector<std::string> words = text::split_space(line);
    if (words.size() != 2) continue;
    Device device{value(words[0]), value(words[1])};
    if (!device.mac.empty() && !mac::is_canonical(device.mac)) continue;
    if (!device.ip.empty() && !ipv4::is_valid(device.ip)) continue;
    owed.insert(std::move(device));
  }
  return owed;
}

// An empty set removes the file instead of leaving an empty one; removing a file that is already
// absent is no error.
void write_owed(const std::set<Device>& owed) {
  if (owed.empty()) {
    std::error_code ec;
    std::filesystem::remove(OWED_PATH, ec);
    if (ec) throw std::system_error(ec, std::string("removing ") + OWED_PATH);
    return;
  }
  std::string content;
  for (const Device& device : owed) content += word(device.mac) + " " + word(device.ip) + "\n";
  atomic_file::write(OWED_PATH, content, 0600);
}

// What is owed, changed under the file's lock: less remove, with add.
std::set<Device> update_owed(const std::vector<Device>& add, const std::set<Device>& remove = {}) {
  const file_lock::Exclusive lock(LOCK_PATH);
  if (!lock.held()) throw std::runtime_error("owed connections locked out: " + lock.error());
  std::set<Device> owed = read_owed();
  // With nothing to change this is a plain read under the lock, which is how retry_owed uses it.
  if (add.empty() && remove.empty()) return owed;
  // Removal comes first, so a device in both arguments stays owed.
  for (const Device& device : remove) owed.erase(device);
  owed.insert(add.begin(), add.end());
  write_owed(owed);
  return owed;
}

// MACs are folded before they are stored, since read_owed drops a line whose MAC is not canonical.
// A failure is only logged, because end_device_connections must not throw.
void owe(const std::vector<Device>& devices) {
  std::vector<Device> folded;
  folded.reserve(devices.size());
  for (const Device& device : devices) folded.push_back({mac::folded(device.mac), device.ip});
  try {
    update_owed(folded);
  } catch (const std::exception& e) {
    logger()->error("connections owed but not kept for a retry: {}", e.what());
  }
}

// The neighbour table looked up both ways, built once for a whole batch of devices.
struct TableIndex {
  std::map<std::string, std::set<std::string>> macs_at;          // address -> folded MACs
  std::map<std::string, std::vector<std::string>> addresses_of;  // folded MAC -> addresses
};

TableIndex index_of(const std::vector<nft::DevNeighbour>& table) {
  TableIndex index;
  for (const nft::DevNeighbour& entry : table) {
    std::string mac = mac::folded(entry.neighbour.mac);
    // The MAC is copied here and moved on the next line, so these two must keep their order.
    index.macs_at[entry.neighbour.ip].insert(mac);
    index.addresses_of[std::move(mac)].push_back(entry.neighbour.ip);
  }
  return index;
}

// For each device, its stored address comes first, then those the table lists for its MAC; an
// address already taken is not repeated.
std::vector<std::string> addresses_of(const std::vector<Device>& devices, const TableIndex& index,
                                      const std::set<std::string>& held) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  const auto take = [&](const std::string& address, const std::string& mac) {
    if (!ipv4::is_valid(address) || held.contains(address)) return;
    const auto at = index.macs_at.find(address);
    // An address the table does not list is accepted. One listed with two MACs is refused to both
    // devices, since ending its connections could cut off the other one.
    if (at != index.macs_at.end() && (at->second.size() > 1 || !at->second.contains(mac))) return;
    if (seen.insert(address).second) out.push_back(address);
  };
  for (const Device& device : devices) {
    const std::string mac = mac::folded(device.mac);
    take(device.ip, mac);
    if (mac.empty()) continue;
    if (const auto listed = index.addresses_of.find(mac); listed != index.addresses_of.end()) {
      for (const std::string& address : listed->second) take(address, mac);
    }
  }
  return out;
}

// The devices whose connections a failed ending leaves: those with a failed address.
std::vector<Device> failed_devices(const std::vector<Device>& devices, const TableIndex& index,
                                   const std::set<std::string>& failed) {
  std::vector<Device> out;
  for (const Device& device : devices) {
    // No held set is needed here: held addresses were never tried, so they cannot be among the
    // failed.
    for (const std::string& address : addresses_of({device}, index, {})) {
      if (failed.contains(address)) {
        out.push_back(device);
        break;
      }
    }
  }
  return out;
}

std::string device_text(const std::vector<Device>& devices) {
  std::vector<std::string> parts;
  parts.reserve(devices.size());
  for (const Device& device : devices) parts.push_back(word(device.mac) + "/" + word(device.ip));
  return text::join(parts, ", ");
}

}  // namespace

Ended end_connections(const std::vector<std::string>& ips) {
  Listing listing{checked_addresses(ips), {}};
  Ended ended;
  if (listing.addresses.empty()) return ended;
  std::optional<firewall_netlink::Socket> socket;
  socket.emplace(NETLINK_NETFILTER, NETLINK_TIMEOUT, SOCK_CLOEXEC);
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  std::uint32_t seq = 1;
  // The listing is complete before the first deletion, so the socket carries one exchange at a
  // time. It has sequence number 1, and the deletions count up from 2.
  socket->exchange(request(buffer, IPCTNL_MSG_CT_GET, NLM_F_DUMP, seq), on_connection, &listing);
  for (const Found& found : listing.found) {
    nlmsghdr* message = request(buffer, IPCTNL_MSG_CT_DELETE, NLM_F_ACK, ++seq);
    // The tail is worked out from nlmsg_len, so the bytes are copied before the length grows.
    std::memcpy(mnl_nlmsg_get_payload_tail(message), found.names.data(), found.names.size());
    message->nlmsg_len += static_cast<std::uint32_t>(found.names.size());
    try {
      // The hook runs inside the try, so a std::system_error it throws is handled like a refusal
      // by the kernel.
      if (const auto& hook = internal::seams().before_deletion) hook(found.addresses);
      socket->exchange(message, nullptr, nullptr);
      ++ended.deleted;
      continue;
    } catch (const std::system_error& e) {
      // Gone meanwhile (it ended, or another process deleted it) is what was asked.
      if (e.code().value() == ENOENT) continue;
      if (ended.failure.empty()) ended.failure = e.what();
      ended.failed.insert(found.addresses.begin(), found.addresses.end());
    }
    // A time-out or an answer out of sequence may leave a reply queued that every later
    // deletion would read as its own; the kernel's refusal cannot be told from those by its
    // error alone, so any failure gets a fresh socket.
    socket.reset();
    // This runs outside the try: if no new socket can be opened, the exception leaves the batch,
    // and end_devices then owes every device.
    socket.emplace(NETLINK_NETFILTER, NETLINK_TIMEOUT, SOCK_CLOEXEC);
  }
  return ended;
}

std::vector<std::string> device_addresses(const std::vector<Device>& devices,
                                          const std::vector<nft::DevNeighbour>& table,
                                          const std::set<std::string>& held) {
  return addresses_of(devices, index_of(table), held);
}

namespace {

// Ends the devices' connections as end_device_connections does; the devices left owed.
std::vector<Device> end_devices(const std::vector<Device>& devices, std::string_view why,
                                const std::set<std::string>& held) {
  if (devices.empty()) return {};
  std::string failure;
  const std::optional<std::vector<nft::DevNeighbour>> table = nft::all_neighbours(failure);
  // Without the table only the stored addresses are known: they are ended now, and the
  // devices stay owed for the addresses the table would have named.
  if (!table) failure = "neighbour table not read: " + failure;
  const TableIndex index = table ? index_of(*table) : TableIndex{};
  const std::vector<std::string> addresses = addresses_of(devices, index, held);
  std::vector<Device> owed;
  try {
    const Ended ended = end_connections(addresses);
    logger()->debug("{} connection(s) of {} ended ({})", ended.deleted, text::join(addresses, ", "),
                    why);
    if (!table) {
      owed = devices;
    } else if (!ended.failed.empty()) {
      failure = ended.failure;
      owed = failed_devices(devices, index, ended.failed);
    }
  } catch (const std::exception& e) {
    // How far the batch got is unknown here, so all the devices are owed. Trying them again does
    // no harm, as a connection already deleted is no longer listed.
    failure = e.what();
    owed = devices;
  }
  if (!owed.empty()) {
    logger()->warn("connections of {} not ended ({}): {}", device_text(owed), why, failure);
  }
  return owed;
}

}  // namespace

bool end_device_connections(const std::vector<Device>& devices, std::string_view why,
                            const std::set<std::string>& held) {
  const std::vector<Device> owed = end_devices(devices, why, held);
  if (owed.empty()) return true;
  owe(owed);
  return false;
}

void retry_owed(const std::set<std::string>& held_macs, const std::set<std::string>& held_ips) {
  // Read, not taken: a retry cut short leaves every device it had not finished owed.
  std::set<Device> owed;
  try {
    owed = update_owed({});
  } catch (const std::exception& e) {
    logger()->warn("owed connections not read: {}", e.what());
    return;
  }
  if (owed.empty()) return;
  std::vector<Device> devices;
  for (const Device& device : owed) {
    // Back online: its connections are its session's again.
    if (!device.mac.empty() && held_macs.contains(device.mac)) continue;
    devices.push_back(device);
  }
  // Takes the failures out of owed, which leaves what may be struck off the file. With A held
  // again, B ended and C failed, owed goes from A, B, C to A, B, and C stays listed.
  for (const Device& device : end_devices(devices, "owed", held_ips)) owed.erase(device);
  try {
    // The file is read again under the lock, so devices added by others during the retry are kept.
    update_owed({}, owed);
  } catch (const std::exception& e) {
    logger()->error("owed connections ended but still listed: {}", e.what());
  }
}

// Takes no lock: a missing file gives an error code and counts as nothing owed.
bool owes() {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(OWED_PATH, ec);
  return !ec && size > 0;
}

}  // namespace taluvex::conntrack
