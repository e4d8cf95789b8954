/*
 * Turns the owner password into its stored form, checks a candidate against that form, and reads
 * the form from the config table. Hashing and checking both go through derive, which holds a
 * DerivationTurn while scrypt runs, so the one semaphore behind turns bounds the memory of all
 * callers together. Checking reports every failure as false, while hashing lets its exceptions
 * through.
 */
#include "admin/frame/password.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <semaphore>
#include <stdexcept>

#include "admin/frame/base64.hpp"
#include "admin/frame/password_seams.hpp"
#include "common/base/db.hpp"
#include "common/base/secure_random.hpp"

namespace taluvex::admin::password {

namespace {

constexpr std::string_view SCHEME = "scrypt";

// Made on first use with both turns free, and shared by every thread of the program.
std::counting_semaphore<MAX_CONCURRENT_DERIVATIONS>& turns() {
  static std::counting_semaphore<MAX_CONCURRENT_DERIVATIONS> instance{
      MAX_CONCURRENT_DERIVATIONS};
  return instance;
}

// scrypt over the password's bytes (UTF-8 as received) with the program's cost parameters.
base64::Bytes derive(std::string_view password, const base64::Bytes& salt, std::size_t key_len) {
  if (key_len == 0) throw std::invalid_argument("empty key");
  // An empty view or vector may give a null data(); the address of a real byte is passed instead,
  // with the length still 0.
  static constexpr unsigned char NOTHING = 0;
  base64::Bytes key(key_len);
  // Held until the function returns or throws. scrypt needs about 128 * N * r bytes, here 128 *
  // 16384 * 8 = 16 MiB, so two turns keep the total near 32 MiB.
  const DerivationTurn turn;
  // No memory ceiling of our own: OpenSSL's default (32 MiB) is above the 16 MiB it takes.
  if (EVP_PBE_scrypt(password.empty() ? reinterpret_cast<const char*>(&NOTHING) : password.data(),
                     password.size(), salt.empty() ? &NOTHING : salt.data(), salt.size(),
                     SCRYPT_N, SCRYPT_R, SCRYPT_P, 0, key.data(), key.size()) != 1) {
    throw std::runtime_error("scrypt derivation failed");
  }
  return key;
}

}  // namespace

::taluvex::seams::Slot<Seams> installed_seams;

DerivationTurn::DerivationTurn() {
  // The hook runs only when no turn was had at once, and before the blocking acquire. A thread
  // that already holds both turns would wait here forever.
  if (turns().try_acquire()) return;
  if (const auto& waiting = installed_seams.get().waiting_for_turn) waiting();
  turns().acquire();
}

DerivationTurn::~DerivationTurn() { turns().release(); }

std::string hash_password(std::string_view password) {
  const base64::Bytes salt = secure_random::bytes(SALT_BYTES);
  const base64::Bytes key = derive(password, salt, SCRYPT_DKLEN);
  return std::string(SCHEME) + "$" + base64::encode(salt) + "$" + base64::encode(key);
}

bool verify_password(std::string_view password, std::string_view hashed) {
  try {
    // For "scrypt$AAAA$BBBB" first is 6 and second is 11: the salt is the 4 characters from 7, the
    // key everything from 12.
    const std::size_t first = hashed.find('$');
    if (first == std::string_view::npos) return false;
    const std::size_t second = hashed.find('$', first + 1);
    if (second == std::string_view::npos) return false;
    if (hashed.substr(0, first) != SCHEME) return false;
    const auto salt = base64::decode_lenient(hashed.substr(first + 1, second - first - 1));
    const auto key = base64::decode_lenient(hashed.substr(second + 1));
    // An empty key must be refused here: a comparison over zero bytes always succeeds.
    if (!salt || !key || key->empty()) return false;
    const base64::Bytes derived = derive(password, *salt, key->size());
    // Takes the same time wherever the bytes differ, so timing does not tell how much of the key
    // matched.
    return CRYPTO_memcmp(derived.data(), key->data(), key->size()) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> get_owner_password_hash(SQLite::Database& conn) {
  SQLite::Statement q(conn, "SELECT value FROM config WHERE key = 'owner_password_hash'");
  if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
  std::string value = q.getColumn(0).getString();
  if (value.empty()) return std::nullopt;
  return value;
}

State password_state() {
  try {
    SQLite::Database conn = db::open_db(true);
    return get_owner_password_hash(conn) ? State::set : State::not_set;
  } catch (const std::exception&) {
    return State::unknown;
  }
}

bool password_is_set() { return password_state() == State::set; }

}  // namespace taluvex::admin::password
