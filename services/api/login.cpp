/*
 * Checks a peer's credentials against the stored rosapi_user and rosapi_pass. In the challenge
 * form an empty request first leaves random bytes in the ConnState, and a later request answers
 * them; the plain form needs one request. The throttle is asked before anything else and told the
 * outcome once credentials were compared. Refusals are logged at once, while the line of a success
 * is left in the state for the caller.
 */
#include "api/login.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "api/admission.hpp"
#include "api/logger.hpp"
#include "api/users.hpp"
#include "common/base/secure_random.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"

namespace taluvex::api {

namespace {

constexpr std::size_t CHALLENGE_BYTES = 16;

// Equal lengths, then a comparison whose time does not depend on where the texts differ.
bool same_secret(const std::string& sent, const std::string& expected) {
  // CRYPTO_memcmp reads sent.size() bytes from both texts, so the size test has to come first: a
  // longer sent text would be read past the end of expected.
  return sent.size() == expected.size() &&
         CRYPTO_memcmp(sent.data(), expected.data(), sent.size()) == 0;
}

Reply new_challenge(ConnState& state) {
  const std::vector<unsigned char> challenge = secure_random::bytes(CHALLENGE_BYTES);
  // The raw bytes are kept because the digest is taken over them; the board gets the same 16 bytes
  // as 32 hex digits. A new challenge replaces the one before.
  state.login_challenge = std::string(challenge.begin(), challenge.end());
  return done_with_ret(text::lower_hex(challenge));
}

// The same words go out whatever the cause; the caller has already logged which it was.
Reply refused(ConnState& state) {
  state.answer_late = true;
  return trap("cannot log in");
}

}  // namespace

bool well_known_password(const std::string& password) {
  return settings_store::is_shipped_rosapi_password(password);
}

std::string challenge_response(const std::string& password, const std::string& challenge) {
  std::string input(1, '\0');
  input += password;
  input += challenge;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 unavailable");
  }
  // An MD5 digest is 16 bytes, so the result has 34 characters: "00" and 32 hex digits.
  return "00" + text::lower_hex(std::span(digest.data(), len));
}

Reply do_login(ConnState& state, const Attrs& attrs) {
  const std::string name = attr(attrs, "name");
  const std::string password = attr(attrs, "password");
  const std::string response = attr(attrs, "response");
  const std::string shown_name = text::escape_controls(name);
  const auto now = LoginThrottle::Clock::now();
  // A try during the lockout ends the connection but is not counted as a further failure, since
  // failed() is not reached.
  if (state.throttle && state.throttle->locked(state.peer, now)) {
    state.lines.line(spdlog::level::warn,
                     "api: login LOCKED vlan={} user={}: too many failures from {}", state.vlan,
                     shown_name, state.peer);
    state.quit = true;
    return refused(state);
  }
  // A name with neither password nor response is not a request for a challenge: it goes on as a
  // plain login with an empty password.
  if (response.empty() && name.empty() && password.empty()) return new_challenge(state);

  const std::optional<std::string> user = settings_store::read_text("rosapi_user");
  const std::optional<std::string> pw = settings_store::read_text("rosapi_pass");
  // This refusal and the next leave the throttle alone: no credentials were compared, so the peer
  // is not charged with a failure.
  if (!user || !pw) {
    state.lines.line(spdlog::level::warn,
                     "api: login refused vlan={} user={}: the settings cannot be read", state.vlan,
                     shown_name);
    return refused(state);
  }
  // Every customer may know a shipped or empty password: it opens only the boards' segments.
  // Refused before the check, so the answer tells nothing about the credentials.
  if (state.vlan == VLAN_SERVER && well_known_password(*pw)) {
    state.lines.line(
        spdlog::level::warn,
        "api: login refused vlan={} user={}: rosapi_pass is {}; until it is changed, logins are "
        "taken only from sub-vendo segments",
        state.vlan, shown_name, pw->empty() ? "empty" : "the built-in password");
    return refused(state);
  }
  const char* form = response.empty() ? "plain" : "challenge";
  const std::string expected =
      response.empty() ? *pw : challenge_response(*pw, state.login_challenge.value_or(""));
  // Both comparisons are made before either result is used, so a wrong name does not skip the
  // check of the secret.
  const bool name_ok = same_secret(name, *user);
  const bool secret_ok = same_secret(response.empty() ? password : response, expected);
  if (name_ok && secret_ok) {
    state.authed = true;
    if (state.throttle) state.throttle->succeeded(state.peer);
    state.login_line =
        fmt::format("api: login ok [{}] vlan={} user={}", form, state.vlan, shown_name);
    return done();
  }
  if (state.throttle) state.throttle->failed(state.peer, now);
  state.lines.line(spdlog::level::warn, "api: login FAILED [{}] vlan={} user={}", form, state.vlan,
                   shown_name);
  return refused(state);
}

}  // namespace taluvex::api
