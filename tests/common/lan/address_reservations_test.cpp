// The reservation store over a real state database: MAC normalisation, labels, sort order,
// the refusals with their reason codes (the table left as it was), and a missing table.
#include "common/lan/address_reservations.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "support.hpp"

namespace res = taluvex::address_reservations;
namespace db = taluvex::db;
namespace clk = taluvex::clock;
using taluvex::testing::LogCapture;

namespace {

// The clock the fixture pins, so the created_at and updated_at the store writes can be compared
// exactly. A test that needs a later time moves it with clk::advance.
constexpr std::int64_t T = 1779000000;

using Row =
    std::tuple<std::int64_t, std::string, std::string, std::string, std::int64_t, std::int64_t>;

// Puts a Reservation into the field order table() uses, so what the store returns and what the
// table holds compare as plain tuples.
Row row(const res::Reservation& r) {
  return {r.id, r.mac, r.ip, r.label, r.created_at, r.updated_at};
}

// Reads the table by SQL and not through the store, so a check of a write does not lean on the
// store's own reads. Columns are taken by position: the schema must keep the order id, mac, ip,
// label, created_at, updated_at.
std::vector<Row> table() {
  std::vector<Row> rows;
  SQLite::Database conn = db::open_db(true);
  SQLite::Statement q(conn, "SELECT * FROM address_reservations ORDER BY id");
  while (q.executeStep()) {
    rows.emplace_back(q.getColumn(0).getInt64(), q.getColumn(1).getString(),
                      q.getColumn(2).getString(), q.getColumn(3).getString(),
                      q.getColumn(4).getInt64(), q.getColumn(5).getInt64());
  }
  return rows;
}

// Runs the call and gives the reason code it was refused with. Only ReservationError is caught:
// another exception, such as std::invalid_argument for a malformed MAC, leaves the helper and
// fails the test.
std::string reason_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const res::ReservationError& e) {
    return e.reason();
  }
  return "<no error>";
}

class AddressReservations : public taluvex::testing::StateDbTest {
 protected:
  AddressReservations() : StateDbTest(T) {}
  void SetUp() override {
    StateDbTest::SetUp();
    // Makes the table, so it must follow the base SetUp, which prepares the state database.
    res::init();
  }
};

}  // namespace

// The MAC goes through mac::canonical (its forms are mac_test's); one it refuses is named in
// the message, before the database is touched.
TEST_F(AddressReservations, MacWithoutTwelveHexDigitsIsRefusedWithTheMessage) {
  // The message quotes the input as it was given. The last case holds an apostrophe, so the quotes
  // around it turn double, and its line feed is shown as a backslash and an n.
  const struct {
    const char* raw;
    const char* message;
  } refused[] = {
      {"aa:bb:cc:dd:ee:f",
       "MAC address must have 12 hex digits (e.g. aa:bb:cc:dd:ee:ff), got 'aa:bb:cc:dd:ee:f'"},
      {"aa:bb:cc:dd:ee:ff:0",
       "MAC address must have 12 hex digits (e.g. aa:bb:cc:dd:ee:ff), got 'aa:bb:cc:dd:ee:ff:0'"},
      // The A and C of the word count as hex digits.
      {"MAC aa:bb:cc:dd:ee:ff",
       "MAC address must have 12 hex digits (e.g. aa:bb:cc:dd:ee:ff), got 'MAC aa:bb:cc:dd:ee:ff'"},
      {"", "MAC address must have 12 hex digits (e.g. aa:bb:cc:dd:ee:ff), got ''"},
      {"it's\n", "MAC address must have 12 hex digits (e.g. aa:bb:cc:dd:ee:ff), got \"it's\\n\""},
  };
  for (const auto& c : refused) {
    // A try block, not EXPECT_THROW, because the text of the message is compared too.
    try {
      res::add(c.raw, "10.0.10.9");
      ADD_FAILURE() << c.raw;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // No row 1 exists here, yet the answer is the MAC error and not "not_found": update looks at
    // the MAC before it looks for the row.
    EXPECT_THROW(res::update(1, c.raw, "10.0.10.9"), std::invalid_argument) << c.raw;
  }
  EXPECT_TRUE(table().empty());
}

TEST_F(AddressReservations, AddStoresCanonicalFieldsAndListsByLastOctet) {
  LogCapture logs;
  const std::string long_label(60, 'x');
  // Trimming comes before the cut to 50 characters. The leading blank goes, then 49 y and the
  // blank after them make up the 50, so the stored label ends in a blank.
  const std::string wide_label = " " + std::string(49, 'y') + " tail";  // position 50 is a blank
  std::string accented;
  // Each of these letters takes two bytes in UTF-8. The label is cut at 50 characters, which is
  // 100 bytes; a cut at 50 bytes would leave 25 letters.
  for (int i = 0; i < 60; ++i) accented += "\u00e9";
  EXPECT_EQ(res::add("AA-BB-CC-DD-EE-01", "10.0.10.20", long_label), 1);
  // Blanks and tabs around the address are dropped, and a label of blanks alone is stored as
  // empty.
  EXPECT_EQ(res::add("aabbccddee02", " 10.0.11.3\t", "   "), 2);
  EXPECT_EQ(res::add("aa:bb:cc:dd:ee:03", "10.0.10.3", wide_label), 3);
  EXPECT_EQ(res::add("aa:bb:cc:dd:ee:04", "192.168.1.3", accented), 4);

  std::string accented_cut;
  for (int i = 0; i < 50; ++i) accented_cut += "\u00e9";
  EXPECT_EQ(table(), (std::vector<Row>{
                         {1, "aa:bb:cc:dd:ee:01", "10.0.10.20", std::string(50, 'x'), T, T},
                         {2, "aa:bb:cc:dd:ee:02", "10.0.11.3", "", T, T},
                         {3, "aa:bb:cc:dd:ee:03", "10.0.10.3", std::string(49, 'y') + " ", T, T},
                         {4, "aa:bb:cc:dd:ee:04", "192.168.1.3", accented_cut, T, T},
                     }));

  // An address without a numeric last part (stored before addresses were checked) goes last.
  db::open_db(false).exec(
      "INSERT INTO address_reservations(mac, ip, label, created_at, updated_at) "
      "VALUES ('aa:bb:cc:dd:ee:05', 'printer', '', 1, 1)");
  std::vector<std::int64_t> ids;
  for (const res::Reservation& r : res::list_all()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 3, 4, 1, 5}));

  EXPECT_EQ(row(*res::get(3)), table()[2]);
  EXPECT_FALSE(res::get(99));
  EXPECT_EQ(res::count(), 5);
  // Asking for an id that does not exist is an ordinary answer and is not logged.
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(AddressReservations, RefusalsCarryTheirReasonAndChangeNothing) {
  res::add("aa:bb:cc:dd:ee:01", "10.0.10.5", "laptop");
  res::add("aa:bb:cc:dd:ee:02", "10.0.10.6");
  // Row 1 holds the MAC and the address the cases collide with; row 2 is the one update tries to
  // change. The snapshot is compared once, after all the refusals.
  const std::vector<Row> before = table();
  LogCapture logs;
  const struct {
    const char* mac;
    const char* ip;
    const char* reason;
  } cases[] = {
      {"AA-BB-CC-DD-EE-01", "10.0.10.9", "mac_taken"},
      {"aa:bb:cc:dd:ee:09", "10.0.10.5", "ip_taken"},
      {"aa:bb:cc:dd:ee:09", " 10.0.10.5 ", "ip_taken"},
      // Into a file dnsmasq reads as root, a line break would add directives.
      {"aa:bb:cc:dd:ee:09", "10.0.10.9\ndhcp-script=/tmp/x", "ip_invalid"},
      {"aa:bb:cc:dd:ee:09", "010.0.10.9", "ip_invalid"},
      {"aa:bb:cc:dd:ee:09", "10.0.10.9/24", "ip_invalid"},
      {"aa:bb:cc:dd:ee:09", "", "ip_invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason_of([&] { res::add(c.mac, c.ip); }), c.reason) << c.mac << " " << c.ip;
    // Update must refuse for the same reason as add. It works on row 2 because a row never
    // conflicts with its own values.
    EXPECT_EQ(reason_of([&] { res::update(2, c.mac, c.ip); }), c.reason) << c.mac << " " << c.ip;
  }
  // The MAC is free and the address valid, so the missing id is the only possible reason.
  EXPECT_EQ(reason_of([&] { res::update(99, "aa:bb:cc:dd:ee:09", "10.0.10.9"); }), "not_found");
  EXPECT_THROW(res::add("aa:bb:cc:dd:ee", "10.0.10.9"), std::invalid_argument);
  EXPECT_THROW(res::update(1, "nope", "10.0.10.9"), std::invalid_argument);
  EXPECT_EQ(table(), before);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(AddressReservations, UpdateRewritesInPlaceAndRemoveNeverReusesAnId) {
  res::add("aa:bb:cc:dd:ee:01", "10.0.10.5", "laptop");
  res::add("aa:bb:cc:dd:ee:02", "10.0.10.6");
  clk::advance(60);
  // Saving a row with its own MAC and address is no conflict, and it moves updated_at although no
  // field changed.
  res::update(1, "aa:bb:cc:dd:ee:01", "10.0.10.5", "laptop");
  EXPECT_EQ(row(*res::get(1)), Row(1, "aa:bb:cc:dd:ee:01", "10.0.10.5", "laptop", T, T + 60));
  res::update(1, "AABBCCDDEE0F", " 10.0.10.50 ", "  desk  ");
  EXPECT_EQ(row(*res::get(1)), Row(1, "aa:bb:cc:dd:ee:0f", "10.0.10.50", "desk", T, T + 60));

  EXPECT_TRUE(res::remove(2));
  EXPECT_FALSE(res::remove(2));
  // Row 2 was the highest id, so numbering from the highest one left would give 2 again. Its MAC
  // and address are free to use once more.
  EXPECT_EQ(res::add("aa:bb:cc:dd:ee:02", "10.0.10.6"), 3);
  EXPECT_EQ(res::count(), 2);
}

TEST_F(AddressReservations, WithoutTheTableReadsAnswerEmptyAndWritesFail) {
  db::open_db(false).exec("DROP TABLE address_reservations");
  LogCapture logs;
  // Checked before the other calls because count stays silent about a missing table, while they
  // log.
  EXPECT_EQ(res::count(), 0);
  EXPECT_TRUE(logs.lines().empty());

  EXPECT_TRUE(res::list_all().empty());
  EXPECT_FALSE(res::get(1));
  EXPECT_FALSE(res::remove(1));
  try {
    res::add("AA:BB:CC:DD:EE:FF", "10.0.10.5");
    ADD_FAILURE() << "add without the table";
  } catch (const res::ReservationError& e) {
    EXPECT_EQ(e.reason(), "no such table: address_reservations");
    // rethrow_if_nested does nothing when no exception is nested, so this also proves that the
    // SQLite error travels inside the ReservationError.
    EXPECT_THROW(std::rethrow_if_nested(e), SQLite::Exception);
  }
  EXPECT_EQ(reason_of([] { res::update(1, "aa:bb:cc:dd:ee:ff", "10.0.10.5"); }),
            "no such table: address_reservations");
  // One line for each call above, in call order. The MAC in the add line is written as the caller
  // gave it, not in canonical form.
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "address_reservations.list_all failed: no such table: address_reservations",
                "address_reservations.get(1) failed: no such table: address_reservations",
                "address_reservations.delete(1) failed: no such table: address_reservations",
                "address_reservations.add(AA:BB:CC:DD:EE:FF, 10.0.10.5) failed: no such table: "
                "address_reservations",
                "address_reservations.update(1) failed: no such table: address_reservations",
            }));
  // A failed read is a warning, a failed write an error.
  EXPECT_EQ(logs.levels(),
            (std::vector<std::string>{"WARNING", "WARNING", "ERROR", "ERROR", "ERROR"}));

  logs.clear();
  res::init();
  // A second init finds the table there and must change nothing and log nothing.
  res::init();
  EXPECT_EQ(res::count(), 0);
  EXPECT_EQ(res::add("aa:bb:cc:dd:ee:ff", "10.0.10.5"), 1);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(AddressReservations, InitLogsWhenTheDatabaseCannotBeOpened) {
  // With its directory gone the database cannot be opened. init must log this and return, not
  // throw.
  std::filesystem::remove_all("/var/lib/taluvex");
  LogCapture logs;
  res::init();
  // An assertion that ends the test, since the next line indexes the first log entry.
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.lines()[0].starts_with("address_reservations.init failed: ")) << logs.lines()[0];
  EXPECT_EQ(logs.levels(), std::vector<std::string>{"WARNING"});
}

// What the dnsmasq file and the retarget act on: the same rows as list_all, but a read that
// fails is an error, never "no reservations"; a table init has not made yet holds none.
TEST_F(AddressReservations, ReadAllReportsAFailedRead) {
  res::add("aa:bb:cc:dd:ee:01", "10.0.10.20");
  res::add("aa:bb:cc:dd:ee:02", "10.0.10.3");
  std::vector<Row> listed;
  for (const res::Reservation& r : res::list_all()) listed.push_back(row(r));
  std::vector<Row> read;
  for (const res::Reservation& r : res::read_all()) read.push_back(row(r));
  // Compares the order as well as the fields: the rows were added as .20 then .3, so both reads
  // have to sort them alike.
  EXPECT_EQ(read, listed);

  LogCapture logs;
  db::open_db(false).exec("DROP TABLE address_reservations");
  EXPECT_TRUE(res::read_all().empty());
  EXPECT_TRUE(logs.lines().empty());

  taluvex::testing::remove_db();
  EXPECT_THROW(res::read_all(), SQLite::Exception);
  // The same failure seen through list_all: an empty list and one log line, where read_all throws.
  EXPECT_TRUE(res::list_all().empty());
  EXPECT_EQ(logs.count("address_reservations.list_all failed: "), 1u);
}
