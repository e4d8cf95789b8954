// The runtime interface to the kernel firewall: every nft invocation of the system's table
// passes through one runner here, and the set of authorized client MACs is read here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace taluvex::nft {

inline constexpr const char* NFT_BIN = "/usr/sbin/nft";
inline constexpr const char* TABLE_FAMILY = "inet";
inline constexpr const char* TABLE_NAME = "taluvex";
inline constexpr const char* SET_NAME = "authorized_macs";
inline constexpr std::chrono::seconds NFT_TIMEOUT{5};

// Raised when an nft or ip command fails.
class NftError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs NFT_BIN with the arguments (each one argv word, no shell) and returns its standard
// output. A non-zero exit, a time-out or a missing NFT_BIN throws NftError with the
// command's message; any other failure to start it throws std::runtime_error.
std::string run_nft(const std::vector<std::string>& args);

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
// "nobody is authorized".
std::optional<std::vector<AuthorizedMac>> read_authorized_macs();

// The same, with a failed read given as an empty list (for counts shown to the operator).
std::vector<AuthorizedMac> list_authorized_macs();

}  // namespace taluvex::nft
