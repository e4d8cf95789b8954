// The owner password: the admin's one account. Its stored form is one line,
// "scrypt$" + base64(16-byte salt) + "$" + base64(32-byte key), in the config row
// owner_password_hash; the cost parameters are the program's, only the key length comes from
// the stored value.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace taluvex::admin::password {

inline constexpr std::uint64_t SCRYPT_N = 16384;
inline constexpr std::uint64_t SCRYPT_R = 8;
inline constexpr std::uint64_t SCRYPT_P = 1;
inline constexpr std::size_t SCRYPT_DKLEN = 32;
inline constexpr std::size_t SALT_BYTES = 16;

// One derivation takes 16 MiB: at most this many run at once, the others wait their turn.
inline constexpr std::ptrdiff_t MAX_CONCURRENT_DERIVATIONS = 2;

// A stored form of a new hash of the password (a fresh salt every call). Throws
// std::runtime_error when the random source or the derivation fails.
std::string hash_password(std::string_view password);

// True only when hashed is a well-formed stored form and the password derives its key. Never
// throws: every defect of the stored value is false.
bool verify_password(std::string_view password, std::string_view hashed);

// The stored hash, none when no row holds one or its value is null or empty. Runs on the
// caller's connection; the database's error reaches the caller.
std::optional<std::string> get_owner_password_hash(SQLite::Database& conn);

enum class State { set, not_set, unknown };
// Whether a password is stored, through a read-only connection of its own; unknown when the
// database cannot be opened or read. For anything that writes: unknown is never "not set".
State password_state();
// The same with unknown read as false, for the login page and the start-up notes.
bool password_is_set();

// Holds one of the derivation turns while it lives; the password functions take one around
// each derivation.
class DerivationTurn {
 public:
  DerivationTurn();
  ~DerivationTurn();
  DerivationTurn(const DerivationTurn&) = delete;
  DerivationTurn& operator=(const DerivationTurn&) = delete;
};

}  // namespace taluvex::admin::password
