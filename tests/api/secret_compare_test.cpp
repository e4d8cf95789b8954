// The login compares the name, the password and the challenge response in a time that does
// not depend on where they differ: every byte goes through OpenSSL's CRYPTO_memcmp. This
// binary puts its own CRYPTO_memcmp before the library's (the definition in the program wins
// over the shared library's) and counts the bytes each call compared; an == would compare
// nothing here and stop at the first difference.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstddef>
#include <string>
#include <vector>

#include "api/login.hpp"
#include "api_support.hpp"
#include "common/base/log.hpp"
#include "support.hpp"

namespace {

std::vector<std::size_t> g_compared;

}  // namespace

extern "C" int CRYPTO_memcmp(const void* in_a, const void* in_b, size_t len) {
  using Compare = int (*)(const void*, const void*, size_t);
  static const auto library = reinterpret_cast<Compare>(dlsym(RTLD_NEXT, "CRYPTO_memcmp"));
  g_compared.push_back(len);
  return library(in_a, in_b, len);
}

namespace api = taluvex::api;
using taluvex::api::testing::PASS;
using taluvex::api::testing::USER;

TEST(SecretCompare, EveryByteOfTheCredentialsIsCompared) {
  taluvex::log::setup(true);
  taluvex::testing::fresh_db();
  const std::string wrong_first_byte = "X" + std::string(PASS).substr(1);
  struct Case {
    const char* what;
    api::Attrs attrs;
    bool logs_in;
  } cases[] = {
      {"plain, right", {{"name", USER}, {"password", PASS}}, true},
      {"plain, wrong in the first byte", {{"name", USER}, {"password", wrong_first_byte}}, false},
      {"name wrong in the first byte", {{"name", "Xaluvex"}, {"password", PASS}}, false},
  };
  for (const Case& c : cases) {
    api::ConnState state;
    state.vlan = 12;
    g_compared.clear();
    api::do_login(state, c.attrs);
    EXPECT_EQ(state.authed, c.logs_in) << c.what;
    EXPECT_EQ(g_compared,
              (std::vector<std::size_t>{std::string(USER).size(), std::string(PASS).size()}))
        << c.what;
  }

  api::ConnState state;
  state.vlan = 12;
  const std::string challenge = api::do_login(state, {})[0][1].substr(5);
  const std::string response =
      taluvex::api::testing::md5_response(PASS, taluvex::api::testing::unhex(challenge));
  g_compared.clear();
  api::do_login(state, {{"name", USER}, {"response", "01" + response.substr(2)}});
  EXPECT_FALSE(state.authed);
  EXPECT_EQ(g_compared, (std::vector<std::size_t>{std::string(USER).size(), response.size()}));
}
