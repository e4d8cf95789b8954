// The settings store over a real state database: defaults, typed reads, stored text forms,
// fallbacks with their warnings, and the table's own bounds.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/base/clock.hpp"
#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/config/hardware.hpp"
#include "common/config/settings_store.hpp"
#include "support.hpp"

namespace ss = taluvex::settings_store;
namespace db = taluvex::db;
namespace clk = taluvex::clock;
using ss::Value;
using taluvex::testing::LogCapture;
using taluvex::testing::put_config;

namespace {

// The 64-bit parameter puts a plain literal such as 60 into the integer alternative of Value. Two
// variants compare equal only when both the alternative and the content match, so an expected 12
// and an expected "12" are different answers here.
Value num(std::int64_t n) { return n; }
// Goes through std::string so that the literal lands in the text alternative; a bare pointer also
// converts to bool, which Value can hold too.
Value str(const char* s) { return std::string(s); }

// Turns a typed value into the text the config table holds for it: 60 gives "60" and true gives
// "True". A value that is neither integer nor bool has to be text, or std::get throws.
std::string text_form(const Value& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  return std::get<std::string>(v);
}

// A config row as it lies in the table, with no default and no validation applied, so a test can
// tell the stored text from what the store answers for it.
struct StoredRow {
  std::string value;
  // Whole seconds, as the store writes them: a clock at 1767225600.75 leaves 1767225600 here.
  std::int64_t updated_at = 0;
};

// Reads the row over a connection opened for this one call, beside the one the store keeps for its
// own reads. No row gives nullopt, so callers that go straight through -> count on the row being
// there.
std::optional<StoredRow> stored(const std::string& key) {
  SQLite::Database conn = db::open_db(true);
  SQLite::Statement q(conn, "SELECT value, updated_at FROM config WHERE key = ?");
  q.bind(1, key);
  if (!q.executeStep()) return std::nullopt;
  return StoredRow{q.getColumn("value").getString(), q.getColumn("updated_at").getInt64()};
}

// The qualified name matters: without it the call would find this function instead of the helper
// in the testing namespace.
std::size_t config_rows() { return taluvex::testing::config_rows().size(); }

// Runs commit once, as the statement of the given number (from 1) starts on this thread's kept
// read-only connection; every statement start counted. The kept connection is opened afresh
// for this, and kept when this goes: the read after it must find the settings as the reading
// under watch left them.
class CommitAtStatement {
 public:
  // The order counts. The kept connection is closed so that the next read has to open a new one,
  // and current_ is set before the hook is registered because on_open looks at it. A number of 0
  // never matches, since started_ is raised before it is compared, so such an object just counts.
  CommitAtStatement(int number, std::function<void()> commit)
      : number_(number), commit_(std::move(commit)) {
    // SQLite runs automatic extensions when a connection is opened, so one that is already open
    // would go unwatched.
    db::close_shared_read();
    current_ = this;
    // SQLite declares the parameter as a function without arguments but calls it with the
    // connection, an error slot and its routine table, hence the cast.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&CommitAtStatement::on_open));
  }
  // Takes the hook off again but leaves the connection open. The trace callback stays attached to
  // that connection, so current_ must be cleared here: on_statement would otherwise follow a
  // pointer to a destroyed object.
  ~CommitAtStatement() {
    // SQLite finds the entry to cancel by its pointer, so this has to be the same function with
    // the same cast as at registration.
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&CommitAtStatement::on_open));
    current_ = nullptr;
  }
  // current_ points at one particular object. A copy going out of scope would clear it and cancel
  // the hook while the first object still counts on both.
  CommitAtStatement(const CommitAtStatement&) = delete;
  CommitAtStatement& operator=(const CommitAtStatement&) = delete;
  // Statements seen so far on the watched connection. Those that run inside commit are left out,
  // so the count is the same whether or not a commit happened.
  int started() const { return started_; }

 private:
  // Called for connections opened while the hook is registered. sqlite3_db_readonly answers 1 for
  // a read-only main database and 0 for a writable one, so writers are passed over, as is whatever
  // commit itself opens while committing_ is set.
  static int on_open(sqlite3* conn, char**, const sqlite3_api_routines*) {
    if (current_ != nullptr && !current_->committing_ && sqlite3_db_readonly(conn, "main") == 1) {
      // The context pointer stays null because the callback may outlive this object; it looks the
      // object up through current_ instead.
      sqlite3_trace_v2(conn, SQLITE_TRACE_STMT, &CommitAtStatement::on_statement, nullptr);
    }
    // Any other result would make the opening of the connection itself fail.
    return SQLITE_OK;
  }
  // Left on the kept connection after this goes, where it does nothing.
  static int on_statement(unsigned, void*, void*, void*) {
    // Read from the static each time, since the object that attached the callback may be gone or
    // replaced by a later one.
    CommitAtStatement* me = current_;
    // The order of the three tests keeps the count right: started_ is raised only when an object
    // is live and not committing. With number 2, the first statement makes it 1 and returns, the
    // second makes it 2 and goes on to commit, and the third makes it 3 and returns again.
    if (me == nullptr || me->committing_ || ++me->started_ != me->number_) return 0;
    // Set before the call, so that connections and statements belonging to the commit are neither
    // watched nor counted, and commit cannot start itself again.
    me->committing_ = true;
    me->commit_();
    me->committing_ = false;
    return 0;
  }

  // SQLite's callbacks are plain functions with no object of their own, so they reach the live one
  // through this static. It has room for one, so two of these objects must not overlap.
  static inline CommitAtStatement* current_ = nullptr;
  int number_;
  std::function<void()> commit_;
  int started_ = 0;
  bool committing_ = false;
};

// Gives each test the state database from StateDbTest, whose seeding already leaves some config
// rows behind, such as pulse_line.
class SettingsStore : public taluvex::testing::StateDbTest {
 protected:
  // Also removes the seeded rows, so that what a read answers afterwards can come from nothing but
  // the defaults.
  static void empty_config() { db::open_db(false).exec("DELETE FROM config"); }
};

}  // namespace

// Compares the settings table, the single read and the read of everything against one written-out
// list, position by position, so adding, removing or moving a setting means changing this list
// too.
TEST_F(SettingsStore, EmptyTableAnswersEveryDefaultInOrder) {
  // The role's default depends on the board, so the expected value is asked from the same function
  // instead of being written out.
  const std::string role = taluvex::hardware::default_role();
  // The order is part of what is checked. Note lan_dhcp_lease_hours: its kind is "number" and its
  // default is the text "12", not the integer 12.
  const struct {
    const char* key;
    const char* kind;
    Value default_value;
  } expected[] = {
      {"device_role", "text", Value(role)},
      {"lan_iface", "text", str("eth1")},
      {"system_timezone", "text", str("Asia/Manila")},
      {"wan_admin_enabled", "bool", false},
      {"sub_vendo_admin_access", "bool", false},
      {"vend_voucher_shelf_life_minutes", "int", num(60)},
      {"portal_coin_countdown_secs", "int", num(30)},
      {"portal_welcome_message", "text", str("Insert coin or enter voucher code")},
      {"portal_business_name", "text", str("Taluvex WiFi")},
      {"portal_theme_color", "color", str("#38bdf8")},
      {"portal_bg_color", "color", str("#0a0f1c")},
      {"portal_card_color", "color", str("#111827")},
      {"portal_text_color", "color", str("#e2e8f0")},
      {"portal_card_border_color", "color", str("#1e2d4a")},
      {"portal_insert_coin_label", "text", str("Insert Coin")},
      {"portal_mac_auto_reconnect", "bool", true},
      {"portal_bandwidth_per_client_down_kbps", "int", num(5000)},
      {"portal_bandwidth_per_client_up_kbps", "int", num(2000)},
      {"portal_bandwidth_total_wan_down_kbps", "int", num(50000)},
      {"portal_bandwidth_total_wan_up_kbps", "int", num(20000)},
      {"portal_abuse_max_no_coin_attempts", "int", num(10)},
      {"portal_abuse_lock_duration_minutes", "int", num(5)},
      {"portal_abuse_decay_window_minutes", "int", num(30)},
      {"portal_abuse_lock_max_minutes", "int", num(240)},
      {"pulse_line", "int", num(12)},
      {"slot_power_line", "int", num(11)},
      {"lan_subnet", "text", str("10.0.10.0/24")},
      {"lan_dns_upstream", "text", str("8.8.8.8, 8.8.4.4")},
      {"lan_dhcp_pool_start", "text", str("10.0.10.100")},
      {"lan_dhcp_pool_end", "text", str("10.0.10.250")},
      {"lan_dhcp_lease_hours", "number", str("12")},
      {"rosapi_user", "text", str("taluvex")},
      {"rosapi_pass", "text", str("k5m8p2t6")},
      {"walled_garden_enabled", "bool", true},
      {"walled_garden_domains", "text", str(ss::VENDOR_CLOUD_DOMAIN)},
      {"pppoe_enabled", "bool", false},
      {"pppoe_vlan_id", "int", num(100)},
      {"pppoe_subnet", "text", str("10.0.100.0/24")},
      {"pppoe_max_sessions", "int", num(30)},
      {"pppoe_dns", "text", str("8.8.8.8, 1.1.1.1")},
  };
  empty_config();
  LogCapture logs;

  const auto& rows = ss::SETTINGS();
  const auto all = ss::load_all_settings();
  // These two stop the test on a wrong count; the loop below uses one index for all three lists
  // and would otherwise run past the shortest.
  ASSERT_EQ(rows.size(), 40u);
  ASSERT_EQ(all.size(), 40u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(expected[i].key);
    EXPECT_EQ(rows[i].key, expected[i].key);
    EXPECT_EQ(rows[i].kind, expected[i].kind);
    EXPECT_EQ(rows[i].default_value, expected[i].default_value);
    EXPECT_FALSE(rows[i].label.empty());
    EXPECT_EQ(ss::get(expected[i].key), expected[i].default_value);
    EXPECT_EQ(all[i].key, expected[i].key);
    EXPECT_EQ(all[i].value, expected[i].default_value);
    EXPECT_EQ(all[i].label, rows[i].label);
    EXPECT_EQ(all[i].default_value, expected[i].default_value);
    EXPECT_EQ(all[i].kind, expected[i].kind);
  }
  // A missing row is an ordinary case, so answering its default must not log anything.
  EXPECT_TRUE(logs.lines().empty());
  // Every default, in the form the store would keep it, is a value its row accepts.
  for (const auto& row : rows) {
    EXPECT_NO_THROW(row.validator(text_form(row.default_value))) << row.key;
  }
}

TEST_F(SettingsStore, StoresTextFormsAndReadsThemBackTyped) {
  // The fraction is deliberate in its effect: cutting it off gives 1767225600, while rounding
  // would give 1767225601.
  clk::pin(1767225600.75);
  // set_value returns the typed normal form, not the raw input, so "on" comes back as true and is
  // stored as "True".
  EXPECT_EQ(ss::set_value("wan_admin_enabled", std::string("on")), Value(true));
  EXPECT_EQ(stored("wan_admin_enabled")->value, "True");
  EXPECT_EQ(stored("wan_admin_enabled")->updated_at, 1767225600);
  EXPECT_EQ(ss::get("wan_admin_enabled"), Value(true));

  // No value at all counts as false for a boolean row. This setting's default is true, so reading
  // false back shows that the row was written and not skipped.
  EXPECT_EQ(ss::set_value("portal_mac_auto_reconnect", std::monostate{}), Value(false));
  EXPECT_EQ(stored("portal_mac_auto_reconnect")->value, "False");
  EXPECT_EQ(ss::get("portal_mac_auto_reconnect"), Value(false));

  // Spaces and the plus sign are dropped before storing: " +45 " becomes the integer 45 and then
  // the text "45".
  EXPECT_EQ(ss::set_value("portal_coin_countdown_secs", std::string(" +45 ")), num(45));
  EXPECT_EQ(stored("portal_coin_countdown_secs")->value, "45");
  EXPECT_EQ(ss::set_value("pppoe_vlan_id", std::int64_t{200}), num(200));
  EXPECT_EQ(stored("pppoe_vlan_id")->value, "200");

  // The address list is put into one form, with a comma and a space between entries, whatever
  // spacing came in.
  EXPECT_EQ(ss::set_value("lan_dns_upstream", std::string("1.1.1.1,8.8.8.8")),
            str("1.1.1.1, 8.8.8.8"));
  EXPECT_EQ(stored("lan_dns_upstream")->value, "1.1.1.1, 8.8.8.8");
  EXPECT_EQ(ss::get("lan_dns_upstream"), str("1.1.1.1, 8.8.8.8"));

  // A second write replaces the row and its time.
  clk::advance(60);
  // The pinned clock now stands at 1767225660.75, which is stored without its fraction as
  // 1767225660.
  ss::set_value("wan_admin_enabled", std::string("off"));
  EXPECT_EQ(stored("wan_admin_enabled")->value, "False");
  EXPECT_EQ(stored("wan_admin_enabled")->updated_at, 1767225660);
}

// Each stored text is the opposite of its setting's default, so a read that fell back to the
// default would fail. "1" reads as true although the store itself writes "True".
TEST_F(SettingsStore, StoredBooleanTextsReadBack) {
  put_config("pppoe_enabled", "True");
  put_config("walled_garden_enabled", "False");
  put_config("sub_vendo_admin_access", "1");
  EXPECT_EQ(ss::get("pppoe_enabled"), Value(true));
  EXPECT_EQ(ss::get("walled_garden_enabled"), Value(false));
  EXPECT_EQ(ss::get("sub_vendo_admin_access"), Value(true));
}

TEST_F(SettingsStore, SeededAndStoredIntegersReadAsIntegers) {
  // init_db seeds the coin lines as text.
  EXPECT_EQ(stored("pulse_line")->value, "12");
  // The seeded text "12" comes back as an integer, because a stored text passes through the row's
  // validator on its way out.
  EXPECT_EQ(ss::get("pulse_line"), num(12));
  EXPECT_EQ(ss::get("slot_power_line"), num(11));

  // With no row the default answers as it is declared, as text. Once the same digits are stored
  // they go through the validator and come back as an integer, so the type that get answers for
  // this key depends on whether a row exists.
  EXPECT_EQ(ss::get("lan_dhcp_lease_hours"), str("12"));
  put_config("lan_dhcp_lease_hours", "12");
  EXPECT_EQ(ss::get("lan_dhcp_lease_hours"), num(12));
  EXPECT_EQ(ss::set_value("lan_dhcp_lease_hours", std::string("24")), num(24));
  EXPECT_EQ(ss::get("lan_dhcp_lease_hours"), num(24));
}

// The three rows fail for different reasons: "abc" is no number, 500 lies above the limit of 223,
// and "blue" is no hex colour. Every one must answer its default and put the validator's own
// reason into the warning.
TEST_F(SettingsStore, InvalidStoredValueAnswersTheDefaultWithAWarning) {
  put_config("portal_coin_countdown_secs", "abc");
  put_config("pulse_line", "500");
  put_config("portal_theme_color", "blue");
  LogCapture logs;
  EXPECT_EQ(ss::get("portal_coin_countdown_secs"), num(30));
  EXPECT_EQ(ss::get("pulse_line"), num(12));
  EXPECT_EQ(ss::get("portal_theme_color"), str("#38bdf8"));
  EXPECT_EQ(logs.lines().size(), 3u);
  EXPECT_TRUE(logs.contains(
      "settings_store.get portal_coin_countdown_secs: stored value invalid (must be an integer, "
      "got 'abc'); using default"));
  EXPECT_TRUE(logs.contains(
      "settings_store.get pulse_line: stored value invalid (must be between 0 and 223); using "
      "default"));
  EXPECT_TRUE(logs.contains(
      "settings_store.get portal_theme_color: stored value invalid (must be a 6-digit hex color "
      "like #38bdf8); using default"));
  // Reading does not repair the row; the unusable text stays until something writes over it.
  EXPECT_EQ(stored("portal_coin_countdown_secs")->value, "abc");

  // The whole table read at once falls back the same way, and keeps what is usable.
  put_config("portal_card_color", "#ABCDEF");
  std::map<std::string, ss::Value> all;
  // Collected by key, so that the checks below do not depend on the order of the settings.
  for (const ss::SettingEntry& entry : ss::load_all_settings()) all.emplace(entry.key, entry.value);
  EXPECT_EQ(all.at("pulse_line"), num(12));
  EXPECT_EQ(all.at("portal_theme_color"), str("#38bdf8"));
  // The stored upper-case colour is usable, and reading it gives the validator's lower-case form.
  EXPECT_EQ(all.at("portal_card_color"), str("#abcdef"));
  // Three warnings from the single reads and three more from reading everything, one for each
  // unusable row.
  EXPECT_EQ(logs.lines().size(), 6u);

  // So do several read together, each in the place it was asked for, keys without a row
  // included.
  EXPECT_EQ(ss::get_each({"portal_card_color", "pulse_line", "portal_bg_color",
                          "portal_insert_coin_label", "portal_card_color"}),
            (std::vector<ss::Value>{str("#abcdef"), num(12), str("#0a0f1c"), str("Insert Coin"),
                                    str("#abcdef")}));
  // One each from get, load_all_settings and get_each.
  EXPECT_EQ(logs.count("pulse_line: stored value invalid"), 3u);
  // An unknown key among several throws, where a single get answers nothing and logs a warning.
  EXPECT_THROW(ss::get_each({"pulse_line", "no_such_key"}), ss::UnknownSettingError);
}

// A value is validated before anything is written, so a refusal leaves an existing row as it was
// and creates no new one.
TEST_F(SettingsStore, RefusedWriteLeavesThePreviousValue) {
  ss::set_value("portal_coin_countdown_secs", std::string("45"));
  try {
    ss::set_value("portal_coin_countdown_secs", std::string("301"));
    // FAIL leaves the test at once, so accepting 301 is reported here and not by the later checks.
    FAIL() << "accepted";
  } catch (const ss::ValidationError& e) {
    EXPECT_STREQ(e.what(), "must be between 10 and 300");
  }
  // This is a well-formed /24, refused because it is not a private range.
  EXPECT_THROW(ss::set_value("lan_subnet", std::string("8.8.8.0/24")), ss::ValidationError);
  EXPECT_EQ(ss::get("portal_coin_countdown_secs"), num(45));
  EXPECT_FALSE(stored("lan_subnet"));
}

// Covers three ways a batch can fail: a value the validator refuses, a key that is no setting, and
// an error from the database halfway through. After each, the values of the last good batch must
// still stand.
TEST_F(SettingsStore, SetValuesWritesAllOrNothing) {
  ss::set_value("portal_business_name", std::string("Old"));
  ss::set_value("portal_coin_countdown_secs", std::string("45"));
  const std::vector<std::pair<std::string, ss::RawValue>> good{
      {"portal_business_name", std::string("Kiosk")},
      {"portal_coin_countdown_secs", std::string(" 60 ")},
      {"wan_admin_enabled", std::string("on")}};
  // The results come back typed and in the order of the list.
  EXPECT_EQ(ss::set_values(good), (std::vector<Value>{str("Kiosk"), num(60), Value(true)}));
  EXPECT_EQ(stored("portal_coin_countdown_secs")->value, "60");
  EXPECT_EQ(stored("wan_admin_enabled")->value, "True");

  // A refused value anywhere in the list: nothing of it is written.
  EXPECT_THROW(ss::set_values({{"portal_business_name", std::string("New")},
                               {"portal_coin_countdown_secs", std::string("301")}}),
               ss::ValidationError);
  // The first pair is valid in itself, so "Kiosk" surviving below shows that the unknown key
  // stopped the whole batch.
  EXPECT_THROW(ss::set_values({{"portal_business_name", std::string("New")},
                               {"gpiochip", std::string("/dev/gpiochip1")}}),
               ss::UnknownSettingError);
  EXPECT_EQ(stored("portal_business_name")->value, "Kiosk");

  // A write the database refuses after the first one went in: the first is rolled back.
  db::open_db(false).exec(
      "CREATE TRIGGER refuse_countdown BEFORE INSERT ON config "
      "WHEN NEW.key = 'portal_coin_countdown_secs' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The row already exists by now. With a trigger for each kind of write, the countdown is refused
  // whether it reaches the table as an insert or as an update.
  db::open_db(false).exec(
      "CREATE TRIGGER refuse_countdown_update BEFORE UPDATE ON config "
      "WHEN NEW.key = 'portal_coin_countdown_secs' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // 90 lies within 10 to 300 and passes the validator, so this refusal comes from the trigger,
  // after the business name was written in the same transaction.
  EXPECT_THROW(ss::set_values({{"portal_business_name", std::string("New")},
                               {"portal_coin_countdown_secs", std::string("90")}}),
               std::runtime_error);
  EXPECT_EQ(stored("portal_business_name")->value, "Kiosk");
  EXPECT_EQ(stored("portal_coin_countdown_secs")->value, "60");
}

// What runs with a write is told each value as get answered it before the write (a missing
// row or an unusable stored text as the default) and as stored now, and what it throws undoes
// the write.
TEST_F(SettingsStore, SetValuesTellsWhatWasBeforeTheWrite) {
  ss::set_value("portal_business_name", std::string("Old"));
  // Written past the validator, since set_value would refuse "many". The row exists but cannot be
  // used, so its value before the write has to be reported as the default, 30.
  db::open_db(false).exec(
      "INSERT OR REPLACE INTO config(key, value, updated_at) VALUES ('portal_coin_countdown_secs', "
      "'many', 0)");
  std::vector<Value> before;
  std::vector<Value> after;
  // The three keys cover the three cases for the earlier value: a usable row, an unusable row and
  // no row.
  ss::set_values(
      {{"portal_business_name", std::string(" New ")},
       {"portal_coin_countdown_secs", std::string("90")},
       {"wan_admin_enabled", std::string("on")}},
      [&](SQLite::Database&, const std::vector<Value>& was, const std::vector<Value>& now) {
        // Copied out so that both lists can be compared after set_values has returned.
        before = was;
        after = now;
      });
  EXPECT_EQ(before, (std::vector<Value>{str("Old"), num(30), Value(false)}));
  EXPECT_EQ(after, (std::vector<Value>{str("New"), num(90), Value(true)}));

  // The callback runs before the write is final: its exception reaches the caller, and "Newer"
  // does not stay in the table.
  EXPECT_THROW(ss::set_values({{"portal_business_name", std::string("Newer")}},
                              [](SQLite::Database&, const std::vector<Value>&,
                                 const std::vector<Value>&) { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(stored("portal_business_name")->value, "New");
}

// Reading an unknown key answers nothing and logs one warning, while writing one throws. Neither
// may add a row.
TEST_F(SettingsStore, UnknownKeys) {
  const auto rows_before = config_rows();
  LogCapture logs;
  EXPECT_EQ(ss::get("foo"), std::nullopt);
  EXPECT_EQ(ss::get("it's"), std::nullopt);
  // A key containing an apostrophe is shown in double quotes, so that the end of the key stays
  // clear in the log.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"settings_store.get: unknown key 'foo'",
                                                    "settings_store.get: unknown key \"it's\""}));
  EXPECT_EQ(logs.levels(), (std::vector<std::string>{"WARNING", "WARNING"}));
  try {
    ss::set_value("foo", std::string("1"));
    FAIL() << "accepted";
  } catch (const ss::UnknownSettingError& e) {
    EXPECT_STREQ(e.what(), "unknown settings store key: foo");
  }
  // Config keys that are not operator settings stay out of reach too.
  EXPECT_THROW(ss::set_value("gpiochip", std::string("/dev/gpiochip1")), ss::UnknownSettingError);
  EXPECT_EQ(config_rows(), rows_before);
  EXPECT_FALSE(stored("foo"));
}

// Reads must go on working with no database file at all, since defaults need none; writes must say
// that they failed.
TEST_F(SettingsStore, MissingDatabaseGivesDefaultsAndRefusesWrites) {
  taluvex::testing::remove_db();
  LogCapture logs;
  const auto all = ss::load_all_settings();
  ASSERT_EQ(all.size(), 40u);
  for (const auto& entry : all) EXPECT_EQ(entry.value, entry.default_value) << entry.key;
  // One read for the whole table, so one line for its failure.
  EXPECT_EQ(logs.count(": db read failed: "), 1u);
  // The line names the function that was called, so a failure of the whole-table read can be told
  // from that of a single key.
  EXPECT_TRUE(logs.contains("settings_store.load_all_settings: db read failed: unable to open"));
  EXPECT_EQ(ss::device_role(), taluvex::hardware::default_role());
  EXPECT_EQ(ss::get_each({"portal_coin_countdown_secs", "device_role"}),
            (std::vector<ss::Value>{num(30), ss::Value(taluvex::hardware::default_role())}));
  EXPECT_TRUE(logs.contains("settings_store.get_each: db read failed: unable to open"));

  // The value is within its bounds, so this error comes from the database and not from the
  // validator.
  EXPECT_THROW(ss::set_value("pulse_line", std::string("5")), std::runtime_error);
  EXPECT_EQ(ss::get("pulse_line"), num(12));
}

// Whatever text lies in the row, the answer is one of the two roles: a usable text is normalised,
// and any other gives way to the board's own role.
TEST_F(SettingsStore, DeviceRoleIsAlwaysVendoOrServer) {
  const std::string board_role = taluvex::hardware::default_role();
  EXPECT_EQ(ss::device_role(), board_role);

  // Trimmed and lower-cased on the way in, so the row holds "server".
  ss::set_value("device_role", std::string(" SERVER "));
  EXPECT_EQ(stored("device_role")->value, "server");
  EXPECT_EQ(ss::device_role(), "server");
  EXPECT_TRUE(ss::is_server());
  EXPECT_FALSE(ss::is_vendo());

  // Stored past the validator with a capital letter; here the normal form is made while reading.
  put_config("device_role", "Vendo");
  EXPECT_EQ(ss::device_role(), "vendo");
  EXPECT_TRUE(ss::is_vendo());

  put_config("device_role", "router");
  EXPECT_EQ(ss::device_role(), board_role);
}

// Tries the validator attached to each listed setting exactly at its limits and one step beyond,
// which catches a setting wired to the wrong range.
TEST_F(SettingsStore, RowsHoldTheirBounds) {
  const struct {
    const char* key;
    std::int64_t min, max;
  } int_rows[] = {
      {"vend_voucher_shelf_life_minutes", 1, 10080},
      {"portal_coin_countdown_secs", 10, 300},
      {"portal_bandwidth_per_client_down_kbps", 64, 10000000},
      {"portal_bandwidth_per_client_up_kbps", 64, 10000000},
      {"portal_bandwidth_total_wan_down_kbps", 64, 10000000},
      {"portal_bandwidth_total_wan_up_kbps", 64, 10000000},
      {"portal_abuse_max_no_coin_attempts", 1, 100},
      {"portal_abuse_lock_duration_minutes", 1, 1440},
      {"portal_abuse_decay_window_minutes", 1, 1440},
      {"portal_abuse_lock_max_minutes", 1, 1440},
      {"pulse_line", 0, 223},
      {"slot_power_line", 0, 223},
      {"lan_dhcp_lease_hours", 1, 168},
      {"pppoe_vlan_id", 2, 4094},
      {"pppoe_max_sessions", 1, 512},
  };
  // Both returns must give the same type for the lambda's result to be deduced. A key that is not
  // in the table is recorded as a failure and yields an empty validator.
  const auto validator = [](const char* key) {
    for (const auto& row : ss::SETTINGS()) {
      if (row.key == key) return row.validator;
    }
    ADD_FAILURE() << "no row " << key;
    return ss::Validator{};
  };
  for (const auto& r : int_rows) {
    SCOPED_TRACE(r.key);
    const auto v = validator(r.key);
    // Both limits belong to the range. For pulse_line, 0 and 223 are accepted while -1 and 224 are
    // refused.
    EXPECT_EQ(v(std::to_string(r.min)), num(r.min));
    EXPECT_EQ(v(std::to_string(r.max)), num(r.max));
    EXPECT_THROW(v(std::to_string(r.min - 1)), ss::ValidationError);
    EXPECT_THROW(v(std::to_string(r.max + 1)), ss::ValidationError);
  }

  const struct {
    const char* key;
    std::size_t max;
  } text_rows[] = {
      {"portal_welcome_message", 120},
      {"portal_business_name", 40},
      {"portal_insert_coin_label", 20},
      {"rosapi_user", 64},
      {"rosapi_pass", 64},
  };
  for (const auto& r : text_rows) {
    SCOPED_TRACE(r.key);
    const auto v = validator(r.key);
    // A text of exactly the greatest length comes back unchanged, and one more character is
    // refused.
    EXPECT_EQ(v(std::string(r.max, 'a')), Value(std::string(r.max, 'a')));
    EXPECT_THROW(v(std::string(r.max + 1, 'a')), ss::ValidationError);
  }
}

// The typed reads answer the value in the form asked for, stored or default; the reads that
// report failure answer the same, and nothing at all when the database cannot be read.
TEST_F(SettingsStore, TypedReadsAndReadsThatReportFailure) {
  ss::set_value("portal_business_name", std::string("Kiosk"));
  ss::set_value("pppoe_enabled", std::string("on"));
  put_config("lan_dhcp_lease_hours", "24");
  // Each key is read in all three forms, whatever its kind. A text that is no number gives 0, true
  // gives 1, and an integer such as 12 still gives false as a flag.
  const struct {
    const char* key;
    const char* text;
    std::int64_t integer;
    bool flag;
  } cases[] = {
      {"portal_business_name", "Kiosk", 0, false},
      {"portal_welcome_message", "Insert coin or enter voucher code", 0, false},
      {"pulse_line", "12", 12, false},
      {"lan_dhcp_lease_hours", "24", 24, false},
      {"pppoe_enabled", "True", 1, true},
      {"wan_admin_enabled", "False", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ss::text(c.key), c.text);
    EXPECT_EQ(ss::integer(c.key), c.integer);
    EXPECT_EQ(ss::flag(c.key), c.flag);
    EXPECT_EQ(ss::read_text(c.key), c.text);
    EXPECT_EQ(ss::read_integer(c.key), c.integer);
    EXPECT_EQ(ss::read_flag(c.key), c.flag);
    // While the database can be read, the reporting read and the plain one must agree.
    EXPECT_EQ(ss::read(c.key), ss::get(c.key));
  }
  // The lease hours' default is the text "12": read as an integer all the same.
  taluvex::testing::exec_sql("DELETE FROM config WHERE key = 'lan_dhcp_lease_hours'");
  EXPECT_EQ(ss::integer("lan_dhcp_lease_hours"), 12);
  // The plain typed reads have no way to report an unknown key, so they answer an empty text or 0;
  // the reporting read answers nothing.
  EXPECT_EQ(ss::text("no_such_key"), "");
  EXPECT_EQ(ss::integer("no_such_key"), 0);
  EXPECT_FALSE(ss::read_text("no_such_key"));

  taluvex::testing::remove_db();
  LogCapture logs;
  EXPECT_EQ(ss::text("portal_business_name"), "Taluvex WiFi");
  EXPECT_EQ(ss::integer("pulse_line"), 12);
  EXPECT_FALSE(ss::read("portal_business_name"));
  EXPECT_FALSE(ss::read_text("portal_business_name"));
  EXPECT_FALSE(ss::read_integer("pulse_line"));
  EXPECT_FALSE(ss::read_flag("pppoe_enabled"));
  // Six reads since the file was removed, plain and reporting alike, and one line for each.
  EXPECT_EQ(logs.count(": db read failed: unable to open database file"), 6u);
}

TEST_F(SettingsStore, ReadsFollowOtherProcessesAndTheFileItself) {
  const std::string path = db::DB_PATH;
  // Runs the sqlite3 program, so its changes really come from another process. The ASSERT inside
  // leaves just this lambda; the test itself goes on.
  const auto sqlite = [](const std::string& file, const std::string& sql) {
    const auto r = taluvex::command::run({"sqlite3", file, sql});
    ASSERT_TRUE(r.ok()) << r.message();
  };
  put_config("portal_business_name", "One");
  EXPECT_EQ(ss::text("portal_business_name"), "One");

  // Another process's committed write is seen by the next read.
  sqlite(path, "UPDATE config SET value = 'Two' WHERE key = 'portal_business_name'");
  EXPECT_EQ(ss::text("portal_business_name"), "Two");

  // A copy renamed over the file is read at the next get. Whoever replaces the file empties
  // its write-ahead log first: SQLite would lay the old file's log over the new one.
  const std::string copy = path + ".copy";
  // The backup command takes a consistent copy, including what is still in the write-ahead log.
  sqlite(path, ".backup '" + copy + "'");
  sqlite(copy, "UPDATE config SET value = 'Three' WHERE key = 'portal_business_name'");
  sqlite(path, "PRAGMA wal_checkpoint(TRUNCATE)");
  // An open connection goes on reading the file it opened, even after another takes its name.
  // "Three" can show only if the store notices the replacement and opens the path again.
  std::filesystem::rename(copy, path);
  EXPECT_EQ(ss::text("portal_business_name"), "Three");

  // Removed: the default, with the warning; back: its stored value.
  sqlite(path, ".backup '" + copy + "'");
  // The log and shared-memory files go as well, so that nothing of the old database is left beside
  // the copy when it returns.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  LogCapture logs;
  EXPECT_EQ(ss::text("portal_business_name"), "Taluvex WiFi");
  EXPECT_EQ(ss::read_text("portal_business_name"), std::nullopt);
  EXPECT_TRUE(logs.contains("settings_store.get portal_business_name: db read failed: "));
  // The copy was taken while "Three" was stored, so that is the value to come back.
  std::filesystem::rename(copy, path);
  EXPECT_EQ(ss::text("portal_business_name"), "Three");
}

// The kept settings are read anew (the version, then the rows) when the database changed: a
// change another connection commits at any statement of that reading shows at the next read,
// never hidden behind a version newer than the rows.
TEST_F(SettingsStore, AChangeCommittedWhileTheSettingsAreReadShowsNext) {
  put_config("portal_business_name", "Before");
  EXPECT_EQ(ss::text("portal_business_name"), "Before");  // kept from here on
  int statements = 0;
  {
    // Number 0 never commits; this pass just counts how many statements one fresh reading runs.
    const CommitAtStatement count(0, [] {});
    EXPECT_EQ(ss::text("portal_business_name"), "Before");
    // Taken inside the block, while the counter still exists.
    statements = count.started();
  }
  // With fewer than two statements there would be no point between the version and the rows at
  // which to commit, and the loop would prove nothing.
  ASSERT_GT(statements, 1) << "the reading runs a version and a row statement";
  for (int at = 1; at <= statements; ++at) {
    SCOPED_TRACE("committed at statement " + std::to_string(at));
    // A different text in each round, so that a value left over from the round before cannot pass
    // for the new one.
    const std::string during = "During " + std::to_string(at);
    {
      const CommitAtStatement commit(at, [&] { put_config("portal_business_name", during); });
      // The result is ignored: this read may rightly answer the old or the new text, depending on
      // where the commit fell.
      ss::text("portal_business_name");
      // The same count as in the plain pass shows that the reading took the same steps, so
      // statement number at was really reached.
      ASSERT_EQ(commit.started(), statements);
    }
    // Runs on the connection kept from the watched reading, so the store has to notice by itself
    // that its kept settings are out of date.
    EXPECT_EQ(ss::text("portal_business_name"), during);
  }
}
