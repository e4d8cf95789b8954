// The sales outbox over the real state database: numbering per identifier (also across
// processes), sales kept without an identifier, the consumer's drain, count and
// acknowledgement, and earlier identifiers.
#include "common/records/sale_records.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/fmt.hpp"
#include "common/base/log.hpp"
#include "common/records/tlx_id.hpp"
#include "host_tree.hpp"
#include "support.hpp"

namespace sr = taluvex::sale_records;
namespace db = taluvex::db;
namespace clk = taluvex::clock;
namespace fs = std::filesystem;
using taluvex::testing::exec_sql;
using taluvex::testing::HostTree;
using taluvex::testing::LogCapture;
using taluvex::testing::ReadOnlyEtc;

namespace {

// The clock is pinned to this moment in SetUp, so a sale without a time of its own is stored with
// ts_unix equal to T.
constexpr std::int64_t T = 1779000000;

// The network card is this tree's hardware source, so the address alone decides the identifier:
// two addresses give two separate number sequences.
HostTree box(const std::string& address) {
  HostTree t("armv7l");
  t.nic("eth0", address);
  return t;
}

// The last field is the sale's own time. Left empty, the row gets the pinned clock's time.
sr::Sale vend(const std::string& code, std::int64_t pesos = 5, std::int64_t minutes = 60) {
  return {code, pesos, minutes, "vend", std::nullopt};
}

// (tlx_id, event_id, ts_unix, code, acked_at) in insertion order.
using Row = std::tuple<std::string, std::int64_t, std::int64_t, std::string,
                       std::optional<std::int64_t>>;
// Sorting by rowid keeps a row in its place when its tlx_id and event_id are rewritten, so the
// tests can follow a kept sale before and after it is filed.
std::vector<Row> stored_rows() {
  std::vector<Row> rows;
  SQLite::Database conn = db::open_db(true);
  SQLite::Statement q(conn,
                      "SELECT tlx_id, event_id, ts_unix, code, acked_at FROM sale_records "
                      "ORDER BY rowid");
  while (q.executeStep()) {
    rows.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getInt64(),
                      q.getColumn(2).getInt64(), q.getColumn(3).getString(),
                      db::optional_int(q.getColumn(4)));
  }
  return rows;
}

// A sale booked as a purchase books it: the identifier read first, then the insert under the
// purchase's write lock.
std::optional<std::int64_t> sell(const sr::Sale& sale, const taluvex::hardware::Source& identity) {
  const std::optional<std::string> tlx_id = sr::identifier_for_sale(identity);
  SQLite::Database conn = db::open_db(false);
  // The write lock is taken at the start of the transaction, so no other process can take the same
  // next number between the look-up and the insert.
  SQLite::Transaction txn = db::begin_immediate(conn);
  const std::optional<std::int64_t> event_id = sr::append_with_purchase(conn, sale, tlx_id);
  txn.commit();
  return event_id;
}

std::vector<std::int64_t> ids(const std::vector<sr::BatchRecord>& batch) {
  std::vector<std::int64_t> out;
  for (const auto& r : batch) out.push_back(r.id);
  return out;
}

// Both ends are included: id_range(1, 3) gives 1, 2, 3. A first above last gives an empty list.
std::vector<std::int64_t> id_range(std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// Every test starts with a fresh database, no identifier file and a stopped clock. The two trees
// differ in the last octet of the address, which is enough for different identifiers.
class SaleRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taluvex::log::setup());
    taluvex::testing::fresh_db();
    // An identifier left by an earlier test would be picked up by a box without hardware, which
    // must start with none here. A path that does not exist is no error for remove_all.
    fs::remove_all(taluvex::tlx_id::TLX_ID_PATH);
    clk::pin(T);
  }
  void TearDown() override { clk::unpin(); }

  HostTree a_ = box("00:1a:2b:3c:4d:5e");
  HostTree b_ = box("00:1a:2b:3c:4d:5f");
};

}  // namespace

TEST_F(SaleRecords, AppendNumbersEachIdentifierFromOne) {
  const std::string a = taluvex::tlx_id::compute(a_.source());
  const std::string b = taluvex::tlx_id::compute(b_.source());
  LogCapture logs;
  EXPECT_EQ(sell(vend("A1"), a_.source()), 1);
  EXPECT_EQ(logs.count("sale_record queued: event_id=1 code=A1 c=5 m=60 k=vend"), 1u);
  EXPECT_EQ(sell({"A2", 10, 120, "extend"}, a_.source()), 2);
  EXPECT_EQ(logs.count("sale_record queued: event_id=2 code=A2 c=10 m=120 k=extend"), 1u);
  EXPECT_EQ(sell(vend("B1"), b_.source()), 1);
  // A time given with the sale is stored as it is. The number follows the order of booking, not
  // the time: this sale lies an hour before the others and still gets 3.
  EXPECT_EQ(sell({"A3", 20, 240, "custom", T - 3600}, a_.source()), 3);
  EXPECT_EQ(sell(vend("B2"), b_.source()), 2);
  EXPECT_EQ(stored_rows(), (std::vector<Row>{{a, 1, T, "A1", std::nullopt},
                                             {a, 2, T, "A2", std::nullopt},
                                             {b, 1, T, "B1", std::nullopt},
                                             {a, 3, T - 3600, "A3", std::nullopt},
                                             {b, 2, T, "B2", std::nullopt}}));
}

// Kinds are compared with their case, so 'VEND' is not 'vend'.
TEST_F(SaleRecords, UnknownKindIsRefusedBeforeAnythingElse) {
  SQLite::Database conn = db::open_db(false);
  SQLite::Transaction txn = db::begin_immediate(conn);
  EXPECT_THROW(
      {
        try {
          sr::append_in(conn, {"X1", 5, 60, "VEND"}, "TLX-AAAAAA-000001");
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(),
                       "append: invalid kind 'VEND' (expected one of ('vend', 'extend', 'custom'))");
          // The inner catch checks the text, and throwing again lets EXPECT_THROW check the type.
          throw;
        }
      },
      std::invalid_argument);
  // Committing instead of rolling back is what gives the next check its force: a row inserted
  // before the refusal would now be stored and found.
  txn.commit();
  EXPECT_TRUE(stored_rows().empty());
}

// On a box without a hardware identity whose services may not write /etc, sales are kept
// without the identifier, sent under none, and filed after the identifier's own sales by the
// first sale that has it.
TEST_F(SaleRecords, SalesWithoutAnIdentifierAreKeptAndFiledUnderTheNextOne) {
  const HostTree bare("armv7l");
  const std::string a = taluvex::tlx_id::compute(a_.source());
  // The identifier already has sale 1, so the kept sales cannot simply hold on to their own
  // numbers 1 and 2 when they are filed later.
  exec_sql("INSERT INTO sale_records VALUES ('" + a + "', 1, " + std::to_string(T) +
           ", 'A1', 5, 60, 'vend', NULL)");
  {
    // A box without hardware needs a stored random identifier. With /etc read-only it cannot store
    // one, so the sales in this block get none.
    const ReadOnlyEtc ro;
    LogCapture logs;
    EXPECT_EQ(sell(vend("K1"), bare.source()), 1);
    {
      SQLite::Database conn = db::open_db();
      SQLite::Transaction txn = db::begin_immediate(conn);
      // Here the identifier is asked for with the write lock already held, unlike in sell. The
      // sale is kept in the same way, as number 2 of the sequence under the empty identifier.
      EXPECT_EQ(sr::append_with_purchase(conn, vend("K2"), sr::identifier_for_sale(bare.source())),
                2);
      txn.commit();
    }
    EXPECT_EQ(logs.count("append: TLX-ID not available, the sale is kept to be filed under it: "),
              2u);
    EXPECT_EQ(logs.count("sale not queued"), 0u);
  }
  EXPECT_EQ(stored_rows(), (std::vector<Row>{{a, 1, T, "A1", std::nullopt},
                                             {"", 1, T, "K1", std::nullopt},
                                             {"", 2, T, "K2", std::nullopt}}));
  // The two kept rows are unacknowledged too, but the empty identifier is not listed, so a
  // consumer going by this list does not meet them before they are filed.
  EXPECT_EQ(sr::unacked_tlx_ids(), std::vector<std::string>{a});

  // The highest number under this identifier is 1, so K1 and K2 become 2 and 3 in the order they
  // were sold, and the new sale gets 4.
  EXPECT_EQ(sell(vend("A2"), a_.source()), 4);
  EXPECT_EQ(stored_rows(), (std::vector<Row>{{a, 1, T, "A1", std::nullopt},
                                             {a, 2, T, "K1", std::nullopt},
                                             {a, 3, T, "K2", std::nullopt},
                                             {a, 4, T, "A2", std::nullopt}}));
}

// The boot's step, with the rights the services lack: the identifier made and stored, and the
// sales kept meanwhile filed under it, numbered from 1.
TEST_F(SaleRecords, TheBootStepMakesTheIdentifierAndFilesTheKeptSales) {
  const HostTree bare("armv7l");
  {
    const ReadOnlyEtc ro;
    ASSERT_EQ(sell(vend("K1"), bare.source()), 1);
    ASSERT_EQ(sell(vend("K2"), bare.source()), 2);
    // Filing needs an identifier that can be stored. The failure reaches the caller, and the kept
    // sales stay for the next try, which finds both.
    EXPECT_THROW(sr::file_kept_sales(bare.source()), std::exception);
  }
  EXPECT_FALSE(taluvex::tlx_id::read().has_value());
  // The return value is the number of sales filed. The new identifier has no sales of its own, so
  // K1 and K2 get 1 and 2.
  EXPECT_EQ(sr::file_kept_sales(bare.source()), 2);
  const std::optional<std::string> made = taluvex::tlx_id::read();
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(stored_rows(), (std::vector<Row>{{*made, 1, T, "K1", std::nullopt},
                                             {*made, 2, T, "K2", std::nullopt}}));
  // A repeated run finds nothing to file and keeps the identifier made by the first.
  EXPECT_EQ(sr::file_kept_sales(bare.source()), 0);
  EXPECT_EQ(taluvex::tlx_id::read(), made);
}

TEST_F(SaleRecords, DrainCountAndAcknowledge) {
  const std::string id = "TLX-AAAAAA-000001";
  // With 120 rows the default batch of 50 leaves a remainder, so the limit shows.
  for (int i = 1; i <= 120; ++i) {
    exec_sql("INSERT INTO sale_records VALUES ('" + id + "', " + std::to_string(i) + ", " +
             std::to_string(T + i) + ", 'C" + std::to_string(i) + "', 5, 60, 'vend', NULL)");
  }
  // This row's number 1 lies below every positive bound acknowledged later, so it would be caught
  // if the update ignored the identifier.
  exec_sql("INSERT INTO sale_records VALUES ('TLX-BBBBBB-000002', 1, 1, 'O1', 1, 12, 'vend', NULL)");

  const auto batch = sr::drain_unacked_batch(id);
  EXPECT_EQ(ids(batch), id_range(1, 50));
  EXPECT_EQ(batch[0], (sr::BatchRecord{1, T + 1, "C1", 5, 60, "vend"}));
  EXPECT_EQ(ids(sr::drain_unacked_batch(id, 10)), id_range(1, 10));
  // Zero asks for no rows, while a negative limit means no limit, as it does in SQLite's LIMIT.
  EXPECT_TRUE(sr::drain_unacked_batch(id, 0).empty());
  EXPECT_EQ(sr::drain_unacked_batch(id, -1).size(), 120u);
  EXPECT_EQ(sr::count_unacked(id), 120);

  LogCapture logs;
  // Event numbers start at 1, so a bound of zero or less covers nothing; it returns 0 and writes
  // no log line.
  EXPECT_EQ(sr::ack_up_to(id, 0), 0);
  EXPECT_EQ(sr::ack_up_to(id, -5), 0);
  EXPECT_TRUE(logs.lines().empty());

  EXPECT_EQ(sr::ack_up_to(id, 30), 30);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"acked 30 sale_records up to event_id=30"});
  EXPECT_EQ(sr::count_unacked(id), 90);
  EXPECT_EQ(sr::drain_unacked_batch(id, 1)[0].id, 31);

  clk::advance(60);
  // The bound may lie beyond the last number. The result counts newly acknowledged rows: 120 less
  // the 30 done before is 90.
  EXPECT_EQ(sr::ack_up_to(id, 1000), 90);
  logs.clear();
  clk::advance(60);
  // With a positive bound the line is logged even when no row changes.
  EXPECT_EQ(sr::ack_up_to(id, 1000), 0);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"acked 0 sale_records up to event_id=1000"});
  EXPECT_EQ(sr::count_unacked(id), 0);
  EXPECT_TRUE(sr::drain_unacked_batch(id).empty());
  // Rows come in insertion order: index 0 is event 1, index 119 is event 120, and index 120 is the
  // other identifier's row.
  const auto rows = stored_rows();
  EXPECT_EQ(std::get<4>(rows[0]), T);        // the first acknowledgement time stays
  EXPECT_EQ(std::get<4>(rows[119]), T + 60);
  EXPECT_EQ(std::get<4>(rows[120]), std::nullopt);  // another identifier untouched
  EXPECT_EQ(sr::count_unacked("TLX-BBBBBB-000002"), 1);
  EXPECT_EQ(sr::count_unacked("TLX-CCCCCC-000003"), 0);
}

TEST_F(SaleRecords, EarlierIdentifiersAreDrainedUnderTheirOwnName) {
  const HostTree bare("armv7l");
  // With /etc writable, the first sale on a box without hardware makes and stores a random
  // identifier, which is read back below.
  ASSERT_EQ(sell(vend("R1"), bare.source()), 1);
  ASSERT_EQ(sell(vend("R2"), bare.source()), 2);
  const std::string random_id = *taluvex::tlx_id::read();
  clk::advance(60);
  ASSERT_EQ(sell(vend("H1"), a_.source()), 1);  // a network card appeared
  const std::string hardware_id = taluvex::tlx_id::compute(a_.source());
  ASSERT_NE(random_id, hardware_id);

  // The random value may sort before or after the hardware one, so the expected order is that of
  // age, not of name.
  EXPECT_EQ(sr::unacked_tlx_ids(), (std::vector<std::string>{random_id, hardware_id}));
  EXPECT_EQ(ids(sr::drain_unacked_batch(random_id)), id_range(1, 2));
  EXPECT_EQ(sr::ack_up_to(random_id, 2), 2);
  EXPECT_EQ(sr::unacked_tlx_ids(), std::vector<std::string>{hardware_id});
  EXPECT_EQ(sr::ack_up_to(hardware_id, 1), 1);
  EXPECT_TRUE(sr::unacked_tlx_ids().empty());
}

TEST_F(SaleRecords, MissingDatabase) {
  // SQLite may keep -wal and -shm files beside the database; all three names are removed so that
  // nothing of it is left.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(std::string(db::DB_PATH) + suffix);
  LogCapture logs;
  EXPECT_TRUE(sr::drain_unacked_batch("TLX-AAAAAA-000001").empty());
  EXPECT_EQ(sr::count_unacked("TLX-AAAAAA-000001"), 0);
  EXPECT_EQ(sr::ack_up_to("TLX-AAAAAA-000001", 3), 0);
  EXPECT_TRUE(sr::unacked_tlx_ids().empty());
  // A database that cannot be opened does not throw here: the four calls return empty or zero and
  // leave one log line apiece.
  for (const char* line : {"drain_unacked_batch failed: ", "count_unacked failed: ",
                           "ack_up_to failed: ", "unacked_tlx_ids failed: "}) {
    EXPECT_EQ(logs.count(line), 1u) << line;
  }
}

TEST_F(SaleRecords, TwoProcessesAppendingGetEveryIdOnce) {
  constexpr int PER_PROCESS = 500;
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      // A read on the pipe ends when no process holds its write end, so a child that kept its copy
      // would wait for itself.
      close(start[1]);
      char c;
      (void)::read(start[0], &c, 1);
      spdlog::set_level(spdlog::level::warn);
      int queued = 0;
      for (int i = 0; i < PER_PROCESS; ++i) {
        queued +=
            sell(vend("P" + std::to_string(p) + "-" + std::to_string(i)), a_.source()).has_value();
      }
      // _exit leaves without running the rest of the test program in the child; the exit status
      // carries the result to the parent.
      _exit(queued == PER_PROCESS ? 0 : 1);
    }
  }
  close(start[0]);
  // Closing the parent's write end releases both children at about the same time, so that their
  // inserts compete.
  close(start[1]);
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Opened after the children are done, since a SQLite connection must not be carried across a
  // fork.
  SQLite::Database conn = db::open_db(true);
  std::vector<std::int64_t> event_ids;
  SQLite::Statement q(conn, "SELECT event_id FROM sale_records ORDER BY event_id");
  while (q.executeStep()) event_ids.push_back(q.getColumn(0).getInt64());
  // The list must be exactly 1 to 1000: a gap or a number given twice would make it differ.
  EXPECT_EQ(event_ids, id_range(1, 2 * PER_PROCESS));
  // Codes run from P0-0 to P1-499, so 1000 distinct ones mean that no sale was lost.
  EXPECT_EQ(conn.execAndGet("SELECT COUNT(DISTINCT code) FROM sale_records").getInt64(),
            2 * PER_PROCESS);
  EXPECT_EQ(conn.execAndGet("SELECT COUNT(DISTINCT tlx_id) FROM sale_records").getInt64(), 1);
}
