// The owner password: its stored form, verification against hashes made here and by Python's
// hashlib.scrypt, the lenient base64 of the stored fields, the three-state read (also while
// another process holds the database exclusively), and the two derivation turns.
#include "admin/frame/password.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admin/frame/base64.hpp"
#include "admin/frame/password_seams.hpp"
#include "coin/daemon_process.hpp"
#include "common/base/db.hpp"
#include "support.hpp"

namespace pw = taluvex::admin::password;
namespace b64 = taluvex::admin::base64;
using taluvex::testing::exec_sql;
using taluvex::testing::put_config;

extern char** environ;

namespace {

// Made with Python: "scrypt$" + b64encode(salt) + "$" + b64encode(hashlib.scrypt(
// password.encode(), salt=bytes(range(1, 17)), n=16384, r=8, p=1, dklen=32)).
constexpr const char* PYTHON_PASSWORD = "p\u00e4ssw\u00f6rd \u20b1100 \u65e5\u672c";
constexpr const char* PYTHON_HASH =
    "scrypt$AQIDBAUGBwgJCgsMDQ4PEA==$orO4mwWcmz+dwI+14iVEFU1UBBFx76hbAMulE2Pt2ag=";
// The same salt, "owner-pass" and dklen=64: the key length follows the stored value.
constexpr const char* PYTHON_HASH_64 =
    "scrypt$AQIDBAUGBwgJCgsMDQ4PEA==$6uMJGs73KMY6dknmX8qQzy6i8OHV8i91dUlNBd/"
    "fqgktwtJNM9X2MZk+N0vsDjttfb+1Y/BGS59sRsIkkitbLA==";

class OwnerPassword : public taluvex::testing::StateDbTest {};

// sqlite3 as another process, holding the state database in locking_mode=EXCLUSIVE until
// its standard input closes.
class ExclusiveHolder {
 public:
  ExclusiveHolder() {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args{"sqlite3", taluvex::db::DB_PATH};
    std::vector<char*> argv{args[0].data(), args[1].data(), nullptr};
    if (posix_spawnp(&pid_, "sqlite3", &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("sqlite3 did not start");
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    const std::string commands =
        "PRAGMA locking_mode=EXCLUSIVE;\nSELECT count(*) FROM config;\nSELECT 'held';\n";
    if (write(to_, commands.data(), commands.size()) != static_cast<ssize_t>(commands.size())) {
      throw std::runtime_error("write to sqlite3");
    }
    std::string seen;
    char buf[256];
    while (seen.find("held") == std::string::npos) {
      const ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("sqlite3 ended: " + seen);
      seen.append(buf, static_cast<std::size_t>(n));
    }
  }
  ~ExclusiveHolder() {
    close(to_);
    close(from_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  ExclusiveHolder(const ExclusiveHolder&) = delete;
  ExclusiveHolder& operator=(const ExclusiveHolder&) = delete;

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

}  // namespace

TEST(Base64, DecodesLenientlyAndRefusesBrokenGroups) {
  const struct Case {
    std::string text;
    std::optional<std::string> bytes;  // none: refused
  } cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"QU JD\n", "ABC"},         // characters outside the alphabet are skipped
      {"Q-Q==", "A"},             // also the URL-safe ones
      {"QUJD\nRA==", "ABCD"},
      {"QQ===", "A"},             // decoding ends at the padding that completes a group
      {"QQ==QUJD", "A"},
      {"=QQ==", "A"},             // padding before two characters of a group is skipped
      {"QUJD====", "ABC"},
      {"Q", std::nullopt},        // a lone last character
      {"QUJDR", std::nullopt},
      {"QQ", std::nullopt},       // two or three characters without their padding
      {"QUI", std::nullopt},
      {"QQ=", std::nullopt},
      {"Q=Q=", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<b64::Bytes> got = b64::decode_lenient(c.text);
    ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes) << c.text;
    }
  }
}

TEST(Base64, EncodesBothAlphabets) {
  const b64::Bytes bytes{0xfb, 0xff, 0xbf, 0x41};
  EXPECT_EQ(b64::encode(bytes), "+/+/QQ==");
  EXPECT_EQ(b64::encode_urlsafe(bytes), "-_-_QQ");
}

TEST(PasswordHash, HashesInTheStoredFormWithAFreshSalt) {
  const std::string first = pw::hash_password("correct horse");
  const std::string second = pw::hash_password("correct horse");
  ASSERT_EQ(first.size(), 76u);
  EXPECT_TRUE(first.starts_with("scrypt$"));
  EXPECT_EQ(first.substr(7, 24).substr(22), "==");
  EXPECT_EQ(first[31], '$');
  EXPECT_EQ(first.substr(32).size(), 44u);
  EXPECT_TRUE(first.ends_with("="));
  EXPECT_NE(first, second);
  EXPECT_TRUE(pw::verify_password("correct horse", first));
  EXPECT_TRUE(pw::verify_password("correct horse", second));
  EXPECT_FALSE(pw::verify_password("correct horsf", first));
  EXPECT_FALSE(pw::verify_password("", first));
}

TEST(PasswordHash, VerifiesHashesMadeElsewhere) {
  EXPECT_TRUE(pw::verify_password(PYTHON_PASSWORD, PYTHON_HASH));
  EXPECT_FALSE(pw::verify_password("passwort", PYTHON_HASH));
  EXPECT_TRUE(pw::verify_password("owner-pass", PYTHON_HASH_64));
  EXPECT_FALSE(pw::verify_password("owner-pasS", PYTHON_HASH_64));
  const std::string own = pw::hash_password(PYTHON_PASSWORD);
  EXPECT_TRUE(pw::verify_password(PYTHON_PASSWORD, own));
}

TEST(PasswordHash, AMalformedStoredValueNeverVerifies) {
  const std::string hash = pw::hash_password("secret");
  const std::string salt = hash.substr(7, 24);
  const std::string key = hash.substr(32);
  const struct Case {
    std::string stored;
    bool verifies;
  } cases[] = {
      {"", false},
      {"scrypt$" + salt, false},                      // two fields
      {"SCRYPT$" + salt + "$" + key, false},          // the scheme is case-sensitive
      {"bcrypt$" + salt + "$" + key, false},
      {"scrypt$" + salt.substr(0, 23) + "$" + key, false},  // salt padding wrong
      {"scrypt$" + salt + "$" + key.substr(0, 43), false},  // key padding wrong
      {"scrypt$" + salt + "$", false},                // empty key
      {"scrypt$" + salt + "$!!!", false},             // no base64 character in the key
      {"scrypt$" + salt + "$" + key + "\n", true},    // a trailing line break is skipped
      // A third "$" stays in the key text, where it is skipped like any other stray character.
      {"scrypt$" + salt + "$" + key.substr(0, 20) + "$" + key.substr(20), true},
      {"scrypt$" + salt + "$" + key, true},
  };
  for (const Case& c : cases) EXPECT_EQ(pw::verify_password("secret", c.stored), c.verifies) << c.stored;
}

TEST_F(OwnerPassword, ReadsTheStoredHashInThreeStates) {
  EXPECT_EQ(pw::password_state(), pw::State::not_set);
  put_config("owner_password_hash", "");
  EXPECT_EQ(pw::password_state(), pw::State::not_set);
  EXPECT_FALSE(pw::password_is_set());
  put_config("owner_password_hash", PYTHON_HASH);
  EXPECT_EQ(pw::password_state(), pw::State::set);
  EXPECT_TRUE(pw::password_is_set());
  SQLite::Database conn = taluvex::db::open_db(true);
  EXPECT_EQ(pw::get_owner_password_hash(conn), std::optional<std::string>(PYTHON_HASH));

  exec_sql("DROP TABLE config");
  EXPECT_THROW(pw::get_owner_password_hash(conn), SQLite::Exception);
  EXPECT_EQ(pw::password_state(), pw::State::unknown);
  taluvex::testing::remove_db();
  EXPECT_EQ(pw::password_state(), pw::State::unknown);
  EXPECT_FALSE(pw::password_is_set());
}

TEST_F(OwnerPassword, IsUnknownWhileAnotherProcessHoldsTheDatabase) {
  put_config("owner_password_hash", PYTHON_HASH);
  {
    const ExclusiveHolder holder;
    EXPECT_EQ(pw::password_state(), pw::State::unknown);
  }
  EXPECT_EQ(pw::password_state(), pw::State::set);
}

TEST(PasswordHash, AtMostTwoDerivationsRunAtOnce) {
  std::optional<pw::DerivationTurn> first(std::in_place);
  const pw::DerivationTurn second;
  std::atomic<bool> waiting{false};
  std::atomic<bool> verified{false};
  const pw::ScopedSeams seams({.waiting_for_turn = [&] { waiting = true; }});
  std::thread third([&] { verified = pw::verify_password(PYTHON_PASSWORD, PYTHON_HASH); });
  // The third finds no turn free and waits for one; had it found one, it ends on its own.
  const bool settled = taluvex::coin::testing::eventually([&] { return waiting || verified; });
  EXPECT_TRUE(settled) << "the third derivation neither waited for a turn nor ended";
  EXPECT_TRUE(waiting) << "a third derivation found a turn free while two ran";
  EXPECT_FALSE(verified);
  first.reset();
  third.join();
  EXPECT_TRUE(verified);
}
