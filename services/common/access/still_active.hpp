// The devices and addresses of every voucher and grant still active. Whatever takes a device
// off (a pass's expiry, an operator's disconnect or revoke) reads it after its own write, so
// that it never strips a session that goes on: a voucher and a grant can share a device.
#pragma once

#include <SQLiteCpp/Database.h>

#include <set>
#include <string>
#include <string_view>

namespace taluvex::still_active {

struct StillActive {
  std::set<std::string> macs;  // lower-cased, trimmed
  std::set<std::string> ips;
};

// On the caller's connection, inside its transaction where it has one. Throws when the read
// fails: an empty answer would let the caller strip every device.
StillActive read_still_active(SQLite::Database& conn);

// Only the devices (MACs folded as above), for a caller that never asks the addresses: a
// pass's refresh of its present devices. Throws when the read fails.
std::set<std::string> read_active_macs(SQLite::Database& conn);

// Whether an active voucher or grant holds the device, its MAC compared as above: one indexed
// lookup, for whatever decides about a single device inside its write lock. Throws when the
// read fails.
bool holds_mac(SQLite::Database& conn, std::string_view mac);

}  // namespace taluvex::still_active
