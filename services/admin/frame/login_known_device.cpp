#include "admin/frame/login_known_device.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "admin/frame/admin.hpp"
#include "admin/frame/base64.hpp"
#include "common/base/atomic_file.hpp"
#include "common/base/clock.hpp"
#include "common/base/files.hpp"
#include "common/base/secure_random.hpp"

namespace taluvex::admin::known_device {

namespace {

constexpr std::size_t NONCE_BYTES = 16;

std::once_flag key_loaded;
// Written once by load_key() before the server starts, read only after.
std::vector<unsigned char> key;

// A digest of the stored owner password hash, in every signed text; empty while none is known.
std::mutex password_mutex;
std::string password_tag;

std::string_view as_text(const std::vector<unsigned char>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<unsigned char> read_or_make_key() {
  try {
    const std::string stored = files::read_all(KEY_PATH);
    if (stored.size() == KEY_BYTES) return {stored.begin(), stored.end()};
    logger()->warn("known devices: {} is not a key; browsers are known until the admin restarts",
                   KEY_PATH);
    return secure_random::bytes(KEY_BYTES);
  } catch (const std::system_error& e) {
    // Only a key that is not there is made and stored: one that is there but unreadable may
    // read again after a restart, and the marks it signed count again then.
    if (e.code() != std::errc::no_such_file_or_directory) {
      logger()->warn(
          "known devices: {} cannot be read ({}); browsers are known until the admin restarts",
          KEY_PATH, e.what());
      return secure_random::bytes(KEY_BYTES);
    }
  }
  std::vector<unsigned char> made = secure_random::bytes(KEY_BYTES);
  try {
    atomic_file::write(KEY_PATH, as_text(made), 0600);
  } catch (const std::exception& e) {
    logger()->warn(
        "known devices: {} cannot be written ({}); browsers are known until the admin restarts",
        KEY_PATH, e.what());
  }
  return made;
}

std::string hmac(std::string_view signed_text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (key.empty() || HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                          reinterpret_cast<const unsigned char*>(signed_text.data()),
                          signed_text.size(), out, &length) == nullptr) {
    return {};
  }
  return base64::encode_urlsafe(base64::Bytes(out, out + length));
}

std::string current_tag() {
  const std::lock_guard lock(password_mutex);
  return password_tag;
}

// The signature of the mark's text under the password now stored; empty without one.
std::string signature(std::string_view text) {
  const std::string tag = current_tag();
  if (tag.empty()) return {};
  return hmac(std::string(text) + "|" + tag);
}

void set_password(std::string_view stored_hash) {
  std::string tag;
  if (!stored_hash.empty()) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(stored_hash.data(), stored_hash.size(), digest, &length, EVP_sha256(),
                   nullptr) == 1) {
      tag = base64::encode_urlsafe(base64::Bytes(digest, digest + length));
    }
  }
  const std::lock_guard lock(password_mutex);
  password_tag = std::move(tag);
}

}  // namespace

void load_key() {
  std::call_once(key_loaded, [] {
    try {
      key = read_or_make_key();
    } catch (const std::exception& e) {
      logger()->warn("known devices: no key ({}); no browser is known", e.what());
    }
  });
}

std::string sign(std::int64_t issued, std::string_view nonce) {
  std::string text = std::to_string(issued) + "." + std::string(nonce);
  const std::string mac = signature(text);
  return mac.empty() ? "" : text + "." + mac;
}

void owner_password(std::string_view stored_hash) { set_password(stored_hash); }

void mark(web::Response& response, std::string_view stored_hash) {
  if (key.empty()) return;
  // The hash the sign-in was checked against is still the one stored: a change in between ends
  // the sessions' generation, and with it the sign-in. Setting it here also knows the first
  // password, which no start read.
  set_password(stored_hash);
  const std::string value =
      sign(clock::now_unix(), base64::encode_urlsafe(secure_random::bytes(NONCE_BYTES)));
  if (value.empty()) return;
  web::set_cookie(response, COOKIE, value,
                  {.path = "/",
                   .max_age = std::chrono::seconds{TTL_S},
                   .http_only = true,
                   .same_site = "Strict"});
}

std::optional<std::string> nonce_of(const web::Request& request) {
  const std::optional<std::string> value = request.cookie(COOKIE);
  if (!value || key.empty()) return std::nullopt;
  const std::size_t dot = value->find('.');
  const std::size_t last = value->rfind('.');
  if (dot == std::string::npos || last == dot) return std::nullopt;
  const std::string_view text = std::string_view(*value).substr(0, last);
  const std::string_view mac = std::string_view(*value).substr(last + 1);
  const std::string expected = signature(text);
  if (expected.empty() || mac.size() != expected.size() ||
      CRYPTO_memcmp(mac.data(), expected.data(), mac.size()) != 0) {
    return std::nullopt;
  }
  std::int64_t issued = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + dot, issued);
  if (ec != std::errc() || end != value->data() + dot) return std::nullopt;
  // A box without a clock of its own may start in the past: a mark from its future stays good.
  if (clock::now_unix() - issued > TTL_S) return std::nullopt;
  return value->substr(dot + 1, last - dot - 1);
}

}  // namespace taluvex::admin::known_device
