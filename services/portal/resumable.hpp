// The session a device may come back to by entering its code: the newest voucher it bought
// and has not connected yet, else its newest paused or active voucher of the central pool
// (both where its segment may use that pool) with validity and minutes left, or else its
// newest grant, active or paused, with whole minutes of use left. An active row counts
// because the device asking is not online with it: the box restarted and emptied the
// authorized set, or a Pause took the MAC out while its grant turns paused only on the
// session daemon's next pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "portal/identity.hpp"

namespace taluvex::portal {

struct ResumableSession {
  std::string code;
  std::int64_t minutes_total = 0;
  std::int64_t minutes_used = 0;
  std::int64_t minutes_remaining = 0;
  // A connected voucher's validity deadline, which runs on while it is paused; none for the
  // others (a voucher not yet connected, a grant).
  std::optional<std::int64_t> valid_until;
  bool operator==(const ResumableSession&) const = default;
};

// None for a request without an address, a device without a neighbour entry, or when the
// database cannot be read (a debug line).
std::optional<ResumableSession> resumable_session_for_client(Client& client);

}  // namespace taluvex::portal
