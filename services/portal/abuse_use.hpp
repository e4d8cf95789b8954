// The coin slot's abuse throttle as the portal uses it: a device is keyed by its MAC when the
// neighbour table knows it, else by its address. Locked devices are refused before a coin
// session opens; each session that took no coin counts one attempt, one that took coins
// clears the count. Settings are read at each attempt, so the operator's change applies at
// once.
#pragma once

#include <optional>
#include <string>

#include "portal/identity.hpp"
#include "portal/portal.hpp"

namespace taluvex::portal {

// "mac:<mac>", "ip:<address>", or none for a request with neither.
std::optional<std::string> abuse_key(Client& client);
// None when the client may go on; else the 429 answer to return as it is.
std::optional<JsonAnswer> abuse_lock_check(Client& client);
// The same for any throttle key: none when the key is not locked; else 429 with the message
// `reason` + ". Try again in <minutes> min.", the seconds left rounded up to minutes.
std::optional<JsonAnswer> lock_answer(const std::optional<std::string>& key, const std::string& ip,
                                      const std::string& reason);
void abuse_record_empty(Client& client);
void abuse_reset(Client& client);

}  // namespace taluvex::portal
