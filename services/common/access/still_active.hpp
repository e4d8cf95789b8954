// The devices and addresses of every voucher and grant still active. Whatever takes a device
// off (a pass's expiry, an operator's disconnect or revoke) reads it after its own write, so
// that it never strips a session that goes on: a voucher and a grant can share a device.
#pragma once

#include <SQLiteCpp/Database.h>

#include <set>
#include <string>

namespace taluvex::still_active {

struct StillActive {
  std::set<std::string> macs;  // lower-cased, trimmed
  std::set<std::string> ips;
};

// On the caller's connection, inside its transaction where it has one. Throws when the read
// fails: an empty answer would let the caller strip every device.
StillActive read_still_active(SQLite::Database& conn);

}  // namespace taluvex::still_active
