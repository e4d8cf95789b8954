// The account store over a real state database: the validators as one table, creation with
// its duplicate refusal, updates, reads that never throw, expiry and the authorizable list.
#include "common/subscribers/subscriber_accounts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "accounts_fixture.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "support.hpp"

namespace sa = taluvex::subscriber_accounts;
namespace clk = taluvex::clock;
using sa::RawValue;
using sa::testing::T;
using taluvex::testing::exec_sql;
using taluvex::testing::LogCapture;

namespace {

// The normal form as text, or "!" and the reason code.
template <typename Fn>
std::string outcome(Fn fn) {
  // Only AccountError becomes text. An exception of an unrelated type passes through and fails the
  // test that called.
  try {
    return fn();
  } catch (const sa::AccountError& e) {
    return "!" + e.reason();
  }
}

// The word keeps a missing expiry apart from a stored number such as 0.
std::string text_of(const std::optional<std::int64_t>& v) {
  return v ? std::to_string(*v) : "none";
}

using Row = std::tuple<std::int64_t, std::string, std::string, std::int64_t, std::int64_t,
                       std::string, std::string, std::int64_t, std::int64_t>;

// SELECT * is read by position, so this depends on the table's column order: id, username,
// password, down, up, expiry, status, created, updated. The tests pick out single fields by the
// same positions, 5 for the expiry and 8 for updated_at. A NULL expiry becomes a word, since
// reading it as a number would give 0.
std::vector<Row> table() {
  std::vector<Row> rows;
  SQLite::Database conn = taluvex::db::open_db(true);
  SQLite::Statement q(conn, "SELECT * FROM subscriber_accounts ORDER BY id");
  while (q.executeStep()) {
    rows.emplace_back(
        q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getString(),
        q.getColumn(3).getInt64(), q.getColumn(4).getInt64(),
        q.getColumn(5).isNull() ? "NULL" : q.getColumn(5).getString(), q.getColumn(6).getString(),
        q.getColumn(7).getInt64(), q.getColumn(8).getInt64());
  }
  return rows;
}

// The order is kept, so the lists compared with this check the sorting as well as the selection.
std::vector<std::string> names(const std::vector<sa::Account>& accounts) {
  std::vector<std::string> out;
  for (const auto& a : accounts) out.push_back(a.username);
  return out;
}

using SubscriberAccounts = sa::testing::AccountsTest;

}  // namespace

// A plain TEST without the fixture: the validators are called here with no database set up and no
// clock pinned.
TEST(SubscriberValidators, NormalFormsAndReasonCodes) {
  const std::string n64(64, 'n');
  const std::string p64(64, 'p');
  std::string umlauts64;
  // Each character takes two bytes in UTF-8, so this string has 64 characters but 128 bytes. It
  // must be accepted, which shows that the limit counts characters.
  for (int i = 0; i < 64; ++i) umlauts64 += "\u00e4";
  // Three differences between the validators are easy to lose. A username is trimmed, while a
  // password with blanks around it is refused. A rate given as a real is truncated, 64.9 to 64,
  // but the same number as text is refused. An expiry of zero means none in whatever type it
  // comes, whereas a time in the past is a valid value. A rate is either 0 or from 64 to 10000000,
  // so 1 and 63 fail although they lie between valid values.
  const struct {
    const char* what;
    // The call is stored rather than made here, so that a refusal is thrown inside outcome() and
    // not while the table is being built.
    std::function<std::string()> call;
    std::string expected;
  } cases[] = {
      // username
      {"trimmed", [] { return sa::validate_username(std::string("  alice \t")); }, "alice"},
      {"case kept", [] { return sa::validate_username(std::string("Alice.B_c@d-e")); },
       "Alice.B_c@d-e"},
      {"64 chars", [&] { return sa::validate_username(n64); }, n64},
      {"65 chars", [&] { return sa::validate_username(n64 + "n"); }, "!username_invalid"},
      {"inner space", [] { return sa::validate_username(std::string("al ice")); },
       "!username_invalid"},
      {"bang", [] { return sa::validate_username(std::string("bob!")); }, "!username_invalid"},
      {"non-ASCII", [] { return sa::validate_username(std::string("jos\u00e9")); },
       "!username_invalid"},
      {"none", [] { return sa::validate_username(RawValue{}); }, "!username_invalid"},
      {"zero", [] { return sa::validate_username(std::int64_t{0}); }, "!username_invalid"},
      {"number", [] { return sa::validate_username(std::int64_t{123}); }, "123"},
      // password
      {"64 chars", [&] { return sa::validate_password(p64); }, p64},
      {"64 two-byte chars", [&] { return sa::validate_password(umlauts64); }, umlauts64},
      {"65 chars", [&] { return sa::validate_password(p64 + "p"); }, "!password_invalid"},
      {"empty", [] { return sa::validate_password(std::string()); }, "!password_invalid"},
      {"none", [] { return sa::validate_password(RawValue{}); }, "!password_invalid"},
      {"space", [] { return sa::validate_password(std::string("a b")); }, "!password_invalid"},
      {"tab", [] { return sa::validate_password(std::string("a\tb")); }, "!password_invalid"},
      {"no-break space", [] { return sa::validate_password(std::string("a\u00a0b")); },
       "!password_invalid"},
      {"quote", [] { return sa::validate_password(std::string("a\"b")); }, "!password_invalid"},
      {"backslash", [] { return sa::validate_password(std::string("a\\b")); }, "!password_invalid"},
      {"control", [] { return sa::validate_password(std::string("a\001b")); }, "!password_invalid"},
      {"line separator", [] { return sa::validate_password(std::string("a\u2028b")); },
       "!password_invalid"},
      {"spaces around", [] { return sa::validate_password(std::string(" pw ")); },
       "!password_invalid"},
      {"invalid UTF-8", [] { return sa::validate_password(std::string("pw\xff")); },
       "!password_invalid"},
      {"DEL, # and *", [] { return sa::validate_password(std::string("a\x7f#*b")); }, "a\x7f#*b"},
      {"non-ASCII", [] { return sa::validate_password(std::string("p\u00e4ss\u20acw")); },
       "p\u00e4ss\u20acw"},
      // caps
      {"0", [] { return std::to_string(sa::validate_rate(std::int64_t{0})); }, "0"},
      {"64", [] { return std::to_string(sa::validate_rate(std::int64_t{64})); }, "64"},
      {"max", [] { return std::to_string(sa::validate_rate(std::int64_t{10000000})); }, "10000000"},
      {"1", [] { return std::to_string(sa::validate_rate(std::int64_t{1})); }, "!rate_invalid"},
      {"63", [] { return std::to_string(sa::validate_rate(std::int64_t{63})); }, "!rate_invalid"},
      {"max+1", [] { return std::to_string(sa::validate_rate(std::int64_t{10000001})); },
       "!rate_invalid"},
      {"-64", [] { return std::to_string(sa::validate_rate(std::int64_t{-64})); }, "!rate_invalid"},
      {"text with spaces", [] { return std::to_string(sa::validate_rate(std::string(" 128 "))); },
       "128"},
      {"real 64.9", [] { return std::to_string(sa::validate_rate(64.9)); }, "64"},
      {"text 64.9", [] { return std::to_string(sa::validate_rate(std::string("64.9"))); },
       "!rate_invalid"},
      {"empty text", [] { return std::to_string(sa::validate_rate(std::string())); },
       "!rate_invalid"},
      {"none", [] { return std::to_string(sa::validate_rate(RawValue{})); }, "!rate_invalid"},
      // status
      {"Suspended", [] { return sa::validate_status(std::string(" Suspended ")); }, "suspended"},
      {"ACTIVE", [] { return sa::validate_status(std::string("ACTIVE")); }, "active"},
      {"other word", [] { return sa::validate_status(std::string("expired")); }, "!status_invalid"},
      {"none", [] { return sa::validate_status(RawValue{}); }, "!status_invalid"},
      // expiry
      {"none", [] { return text_of(sa::coerce_expiry(RawValue{})); }, "none"},
      {"empty text", [] { return text_of(sa::coerce_expiry(std::string())); }, "none"},
      {"0", [] { return text_of(sa::coerce_expiry(std::int64_t{0})); }, "none"},
      {"0.0", [] { return text_of(sa::coerce_expiry(0.0)); }, "none"},
      {"false", [] { return text_of(sa::coerce_expiry(false)); }, "none"},
      {"text 0", [] { return text_of(sa::coerce_expiry(std::string("0"))); }, "none"},
      {"digits", [] { return text_of(sa::coerce_expiry(std::string("1779003600"))); },
       "1779003600"},
      {"past", [] { return text_of(sa::coerce_expiry(std::int64_t{5})); }, "5"},
      {"not a number", [] { return text_of(sa::coerce_expiry(std::string("tomorrow"))); },
       "!expiry_invalid"},
  };
  // The case's name goes into the message, since all failures are reported from this one line.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.call), c.expected) << c.what;
}

TEST_F(SubscriberAccounts, CreateStoresTheNormalFormsAndRefusesAFollowingDuplicate) {
  // Each argument arrives in a form that needs normalizing: blanks around the name, a number as
  // text, a real that is cut to 512, an empty expiry and a capitalized status. The returned
  // account must already show the normal forms, not the input.
  const sa::Account a =
      sa::create_account(std::string(" alice "), std::string("s3cret#"), std::string("2048"), 512.7,
                         std::string(""), std::string(" Active"));
  EXPECT_EQ(a.id, 1);
  EXPECT_EQ(a.username, "alice");
  EXPECT_EQ(a.down_kbps, 2048);
  EXPECT_EQ(a.up_kbps, 512);
  EXPECT_FALSE(a.expires_at);
  EXPECT_EQ(a.status, "active");
  EXPECT_EQ(a.created_at, T);
  // Both times equal T because the fixture pins the clock there.
  const std::vector<Row> stored{{1, "alice", "s3cret#", 2048, 512, "NULL", "active", T, T}};
  EXPECT_EQ(table(), stored);

  try {
    sa::create_account(std::string("alice"), std::string("other"));
    // Reached only if the duplicate was accepted. FAIL() then ends the test.
    FAIL() << "no AccountExists";
  } catch (const sa::AccountExists& e) {
    EXPECT_EQ(e.username(), "alice");
  }
  EXPECT_EQ(table(), stored);

  // Letter case makes another account; a refused value stores nothing.
  EXPECT_EQ(sa::create_account(std::string("ALICE"), std::string("pw")).id, 2);
  // The name, password and rates are valid and only the expiry is not, so the row count below
  // shows that nothing is stored before every value has passed.
  EXPECT_EQ(outcome([] {
              sa::create_account(std::string("carol"), std::string("pw"), std::int64_t{0},
                                 std::int64_t{0}, std::string("soon"));
              return std::string("created");
            }),
            "!expiry_invalid");
  EXPECT_EQ(table().size(), 2u);
  EXPECT_EQ(sa::count(), 2);
}

TEST_F(SubscriberAccounts, UpdateWritesOnlyUpdatableFieldsAfterValidatingAll) {
  const std::int64_t id = sa::create_account(std::string("alice"), std::string("pw1")).id;
  // The snapshot is taken before the clock moves, so a stray write would show in updated_at even
  // if it stored equal values.
  const std::vector<Row> before = table();
  clk::advance(100);

  // Nothing updatable: nothing written, the answer is whether the id exists.
  EXPECT_TRUE(
      sa::update_account(id, {{"username", std::string("mallory")}, {"id", std::int64_t{9}}}));
  // The same kind of request with an unknown id: false here means that there is no such account,
  // not that nothing was changed.
  EXPECT_FALSE(sa::update_account(std::int64_t{99}, {{"username", std::string("x")}}));
  EXPECT_EQ(table(), before);

  // The first invalid field refuses the whole update.
  EXPECT_EQ(
      outcome([&] {
        // The password is valid and would be stored if fields were written one by one. The
        // unchanged table proves that validation finishes before the first write.
        sa::update_account(id, {{"status", std::string("gone")}, {"password", std::string("pw2")}});
        return std::string("updated");
      }),
      "!status_invalid");
  EXPECT_EQ(table(), before);

  // A valid change to an unknown id is no error either; it only answers false.
  EXPECT_FALSE(sa::update_account(std::int64_t{99}, {{"password", std::string("pw2")}}));
  // Equal values still count as an update and move updated_at.
  EXPECT_TRUE(sa::update_account(std::string("1"), {{"password", std::string("pw1")}}));
  EXPECT_EQ(std::get<8>(table()[0]), T + 100);

  // Updates normalize in the same way as creation: the text "64" is stored as a number and 100.5
  // is cut to 100.
  EXPECT_TRUE(sa::update_account(id, {{"down_kbps", std::string("64")},
                                      {"expires_at", std::int64_t{T + 50}},
                                      {"up_kbps", 100.5}}));
  EXPECT_TRUE(sa::set_status(id, std::string("SUSPENDED")));
  // The status is stored in lower case, and created_at stays at T while updated_at holds T + 100,
  // the time to which the clock was moved once.
  const std::vector<Row> after{
      {1, "alice", "pw1", 64, 100, std::to_string(T + 50), "suspended", T, T + 100}};
  EXPECT_EQ(table(), after);
  // Zero as text clears the expiry, and the column goes back to NULL instead of holding 0.
  EXPECT_TRUE(sa::update_account(id, {{"expires_at", std::string("0")}}));
  EXPECT_EQ(std::get<5>(table()[0]), "NULL");

  // An id that is no number is the caller's error in an update and is thrown, whereas get_by_id()
  // and delete_account() catch it and log it.
  EXPECT_THROW(sa::update_account(std::string("seven"), {{"password", std::string("pw")}}),
               std::invalid_argument);
}

TEST_F(SubscriberAccounts, ReadsNeverThrow) {
  for (int i = 1; i <= 7; ++i) {
    sa::create_account(std::string("user") + std::to_string(i), std::string("pw"));
  }
  // Asserted first because the next line dereferences the result. Blanks around an id given as
  // text are ignored.
  ASSERT_TRUE(sa::get_by_id(std::string(" 7 ")));
  EXPECT_EQ(sa::get_by_id(std::string(" 7 "))->username, "user7");
  EXPECT_EQ(sa::get_account("user3")->id, 3);
  // A lookup by name takes the text as it is: the leading blank is not trimmed, so nothing
  // matches.
  EXPECT_FALSE(sa::get_account(" user3"));

  LogCapture logs;
  EXPECT_FALSE(sa::get_by_id(std::string("seven")));
  // Deleting has three answers: no value when the attempt failed, true when a row was removed, and
  // false when there was none to remove.
  EXPECT_EQ(sa::delete_account(std::string("seven")), std::nullopt);
  EXPECT_TRUE(logs.contains("get_by_id(seven) failed: "));
  EXPECT_TRUE(logs.contains("delete_account(seven) failed: "));

  EXPECT_EQ(sa::delete_account(std::int64_t{7}), true);
  // The same id again: the row is gone, which is a normal answer and not a failure.
  EXPECT_EQ(sa::delete_account(std::int64_t{7}), false);
  EXPECT_EQ(sa::count(), 6);

  // From here on each query fails, so the calls show what they return in place of an exception.
  exec_sql("DROP TABLE subscriber_accounts");
  logs.clear();
  EXPECT_TRUE(sa::list_accounts().empty());
  EXPECT_TRUE(logs.contains("list_accounts failed: "));
  // Cleared again so that the count below covers just the next two calls.
  logs.clear();
  EXPECT_EQ(sa::count(), 0);
  EXPECT_TRUE(sa::authorizable_accounts().empty());
  // The one line comes from authorizable_accounts(). A 0 from count() can therefore mean a failed
  // read as well as an empty table, without a trace in the log.
  EXPECT_EQ(logs.count("failed"), 1u) << "count() is silent";

  // Unlike authorizable_accounts(), whose empty list looks the same for no accounts and for a
  // failed read, this variant leaves the list unset and gives the error text. A caller that must
  // not mistake a failure for an empty store needs this one.
  const sa::AccountsRead read = sa::read_authorizable_accounts();
  EXPECT_FALSE(read.accounts);
  EXPECT_NE(read.error.find("no such table"), std::string::npos) << read.error;
}

TEST_F(SubscriberAccounts, ExpiryAndTheAuthorizableList) {
  sa::Account a;
  a.expires_at = T;
  // The expiry is the first second in which the account no longer counts: expired at T, still
  // valid at T - 1.
  EXPECT_TRUE(sa::is_expired(a, T));
  EXPECT_FALSE(sa::is_expired(a, T - 1));
  // Without a time the clock decides, and the fixture has pinned it at T.
  EXPECT_TRUE(sa::is_expired(a));
  // A stored 0 means no expiry, just like an absent value, and not a time long past.
  a.expires_at = 0;
  EXPECT_FALSE(sa::is_expired(a, T));
  a.expires_at.reset();
  EXPECT_FALSE(sa::is_expired(a, T));

  sa::create_account(std::string("old"), std::string("pw"));
  // Moves the accounts that follow to T + 10, so that the first one is older by its time as well
  // as by its id.
  clk::advance(10);
  sa::create_account(std::string("same1"), std::string("pw"));
  sa::create_account(std::string("same2"), std::string("pw"), std::int64_t{0}, std::int64_t{0},
                     std::int64_t{T + 100});
  sa::create_account(std::string("paused"), std::string("pw"), std::int64_t{0}, std::int64_t{0},
                     RawValue{}, std::string("suspended"));
  // Its expiry lies ten seconds before the clock. Creation accepts that, and the account is merely
  // missing from the authorizable list.
  sa::create_account(std::string("lapsed"), std::string("pw"), std::int64_t{0}, std::int64_t{0},
                     std::int64_t{T});

  // Four accounts share the creation time T + 10, and among these the higher id comes first.
  const std::vector<std::string> now{"same2", "same1", "old"};
  EXPECT_EQ(names(sa::authorizable_accounts()), now);
  EXPECT_EQ(names(*sa::read_authorizable_accounts().accounts), now);
  // At T + 100 the expiry of same2 is reached, so it drops out although its row has not changed.
  const std::vector<std::string> later{"same1", "old"};
  EXPECT_EQ(names(sa::authorizable_accounts(T + 100)), later);
  // The full list applies neither test, so the suspended and the expired account appear too, in
  // the same newest-first order.
  const std::vector<std::string> all{"lapsed", "paused", "same2", "same1", "old"};
  EXPECT_EQ(names(sa::list_accounts()), all);
}
