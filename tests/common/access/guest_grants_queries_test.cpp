// The operator's views of the grant store: listing, paging, searching and counting.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/access/guest_grants.hpp"
#include "common/access/guest_grants/internal.hpp"
#include "support.hpp"

namespace gg = taluvex::guest_grants;
namespace clk = taluvex::clock;
namespace db = taluvex::db;
using taluvex::testing::exec_sql;
using taluvex::testing::LogCapture;

namespace {

// Checks what an operator sees of the grants: the order and bounds of pages, the status and search
// filters, the counts per status and the answers when the database is gone. Tests fill the table
// through gg::create_grant, the local create helper then setting status and MAC directly, and
// mostly compare lists of names, which shows both the choice of rows and their order. The clock is
// pinned, so grants made without advancing it share one second and their order rests on the id.
// The last test asks SQLite for its query plans instead of rows.
constexpr std::int64_t NOW = 1'700'000'000;

std::vector<std::string> names(const std::vector<gg::Grant>& grants) {
  std::vector<std::string> out;
  for (const auto& g : grants) out.push_back(g.name);
  return out;
}

// Writes status and MAC by SQL after creation, so a test can store values such as "Active",
// "weird" or an empty status. The update finds the row by name, so names must be unique within a
// test, and the values are pasted into the statement, so they must hold no quotes.
void create(std::int64_t vlan, const std::string& name, const std::string& status,
            const std::string& mac = "") {
  gg::create_grant(vlan, name);
  exec_sql("UPDATE guest_grants SET status = '" + status + "', mac = '" + mac + "' WHERE name = '" +
           name + "'");
}

class GrantQueries : public taluvex::testing::StateDbTest {
 protected:
  GrantQueries() : StateDbTest(NOW) {}
};

}  // namespace

TEST_F(GrantQueries, DefaultPageIsFiftyNewestFirstWithTheFullTotal) {
  // Two grants per second: ties go to the higher id.
  for (int i = 0; i < 60; ++i) {
    gg::create_grant(11, "G" + std::to_string(i));
    // Moves the clock after every second grant: G58 and G59 share a second, and G59 must come
    // first by its higher id.
    if (i % 2 == 1) clk::advance(1);
  }
  const auto page = gg::query_grants();
  EXPECT_EQ(page.total, 60);
  ASSERT_EQ(page.grants.size(), 50u);
  EXPECT_EQ(page.grants[0].name, "G59");
  EXPECT_EQ(page.grants[1].name, "G58");
  EXPECT_EQ(page.grants[49].name, "G10");
  // A limit of -1 means no limit, so this page must equal the complete list in content and order.
  EXPECT_EQ(names(gg::list_all_grants()), names(gg::query_grants("all", "", 0, -1).grants));
  EXPECT_EQ(gg::list_all_grants().size(), 60u);
}

TEST_F(GrantQueries, PagingBounds) {
  for (int i = 0; i < 5; ++i) gg::create_grant(11, "G" + std::to_string(i));
  // With five grants the full order is G4 to G0. A negative offset acts as 0, an offset at or past
  // the end gives no rows, and a limit of 0 gives none either. Offset 3 with limit -1 skips G4 to
  // G2 and takes the rest. The total stays 5 throughout.
  struct Case {
    std::int64_t offset;
    std::int64_t limit;
    std::vector<std::string> names;
  } cases[] = {
      {-10, 2, {"G4", "G3"}}, {1, 2, {"G3", "G2"}}, {4, 50, {"G0"}},       {5, 50, {}},
      {100, 50, {}},          {0, 0, {}},           {3, -1, {"G1", "G0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "/" << c.limit);
    const auto page = gg::query_grants("all", "", c.offset, c.limit);
    EXPECT_EQ(names(page.grants), c.names);
    EXPECT_EQ(page.total, 5);
  }
}

TEST_F(GrantQueries, StatusAndSearchFilters) {
  create(11, "ABC1", "active", "aa:bb:cc:dd:ee:01");
  create(12, "abd2", "idle");
  create(11, "XABC", "paused", "AA:BB:CC:DD:EE:02");
  create(13, "Q_Z", "expired", "aa:bb:cc:00:00:03");
  // Both "all" and an empty status switch the status filter off; any other text must match the
  // stored status exactly, so "ACTIVE" finds nothing. "X_B" finds XABC because the wildcard stands
  // for its A. The text with the quote is searched for as it is and matches no grant.
  struct Case {
    const char* status;
    const char* search;
    std::vector<std::string> names;
  } cases[] = {
      {"all", "", {"Q_Z", "XABC", "abd2", "ABC1"}},
      {"", "", {"Q_Z", "XABC", "abd2", "ABC1"}},
      {"active", "", {"ABC1"}},
      {"ACTIVE", "", {}},
      {"nonsense", "", {}},
      {"all", "   ", {"Q_Z", "XABC", "abd2", "ABC1"}},
      {"all", " ab ", {"abd2", "ABC1"}},  // name prefix, any case; not inside a name
      {"all", "ee:0", {"XABC", "ABC1"}},  // MAC anywhere, any case
      {"all", "CC:DD", {"XABC", "ABC1"}},
      {"paused", "ee:0", {"XABC"}},  // both filters at once
      {"all", "Q_", {"Q_Z"}},
      {"all", "X_B", {"XABC"}},                       // "_" stays a wildcard
      {"all", "%", {"Q_Z", "XABC", "abd2", "ABC1"}},  // so does "%"
      {"all", "' OR 1=1 --", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << "/" << c.search);
    const auto page = gg::query_grants(c.status, c.search);
    EXPECT_EQ(names(page.grants), c.names);
    // The total counts the filtered grants, not the table. It can be compared with the list
    // because these few rows fit on one page.
    EXPECT_EQ(page.total, static_cast<std::int64_t>(c.names.size()));
  }
}

TEST_F(GrantQueries, ActiveListMatchesTheStatusExactly) {
  create(11, "A", "active");
  create(12, "B", "Active");
  create(13, "C", "paused");
  create(14, "D", "active");
  auto active = names(gg::list_active_grants());
  // Sorted here because the test is about which grants are listed and sets no order for them.
  std::sort(active.begin(), active.end());
  EXPECT_EQ(active, (std::vector<std::string>{"A", "D"}));
}

TEST_F(GrantQueries, StatusCountsAddUpToTheSearchTotal) {
  EXPECT_EQ(gg::status_counts(), gg::StatusCounts{});
  create(11, "AB1", "active");
  create(11, "AB2", "active");
  create(11, "AB3", "");
  create(11, "AB4", "idle");
  create(11, "AB5", "Paused");
  create(11, "AB6", "revoked");
  create(11, "AB7", "weird");
  create(11, "ZZ1", "expired");
  create(11, "ZZ2", "paused");
  // Of the seven AB grants, the empty status counts as idle beside AB4, and "Paused" counts as
  // paused whatever its case. "weird" belongs to no named status and shows only in "all", so the
  // named counts add up to 6 and "all" is 7.
  const gg::StatusCounts matching{
      .all = 7, .active = 2, .idle = 2, .paused = 1, .expired = 0, .revoked = 1};
  EXPECT_EQ(gg::status_counts(" ab"), matching);
  EXPECT_EQ(gg::status_counts("ab").all, gg::query_grants("all", "ab").total);
  // The same rule over the whole table: ZZ1 and ZZ2 raise expired and paused by one each, and
  // "all" goes from 7 to 9.
  const gg::StatusCounts everything{
      .all = 9, .active = 2, .idle = 2, .paused = 2, .expired = 1, .revoked = 1};
  EXPECT_EQ(gg::status_counts(), everything);
  EXPECT_EQ(gg::status_counts("nothing"), gg::StatusCounts{});
}

TEST_F(GrantQueries, UnavailableDatabaseGivesEmptyAnswersWithOneWarningEach) {
  // A grant exists before the database is removed, so the empty answers below come from the
  // failure and not from an empty table.
  gg::create_grant(11, "A");
  taluvex::testing::remove_db();
  LogCapture log;
  EXPECT_TRUE(gg::list_all_grants().empty());
  EXPECT_TRUE(gg::list_active_grants().empty());
  const auto page = gg::query_grants("active", "a", 0, 10);
  EXPECT_TRUE(page.grants.empty());
  EXPECT_EQ(page.total, 0);
  EXPECT_EQ(gg::status_counts("a"), gg::StatusCounts{});
  EXPECT_EQ(log.lines().size(), 4u);
  for (const char* warning : {"list_all_grants failed: ", "list_active_grants failed: ",
                              "query_grants failed: ", "status_counts failed: "}) {
    EXPECT_EQ(log.count(warning), 1u) << warning;
  }
}

// Every page of the operator's list reads its rows in order from an index, whatever the
// filters, instead of sorting the whole table: idx_guest_grants_created, or with a status
// idx_guest_grants_status, which keeps each status's grants newest first. The plan is
// SQLite's own.
TEST_F(GrantQueries, PagesReadAnIndexInOrderInsteadOfSortingTheTable) {
  // SCAN with an index walks the whole index in its order, while SEARCH goes straight to the
  // entries of one status. Neither needs a sort if the index already holds the wanted order.
  const std::string by_creation = "SCAN guest_grants USING INDEX idx_guest_grants_created";
  const std::string by_status =
      "SEARCH guest_grants USING INDEX idx_guest_grants_status (status=?)";
  const struct {
    const char* filter;
    const std::string& plan;
  } cases[] = {
      {"", by_creation},
      {" WHERE status = ?", by_status},
      {" WHERE (name LIKE ? || '%' OR mac LIKE '%' || ? || '%')", by_creation},
      {" WHERE status = ? AND (name LIKE ? || '%' OR mac LIKE '%' || ? || '%')", by_status},
  };
  SQLite::Database conn = db::open_db(true);
  for (const auto& c : cases) {
    // Takes the ORDER BY text from the grant store's own constant, so a change of order there is
    // tested against the indexes here. The placeholders can stay unbound, as the statement is
    // explained and not run.
    SQLite::Statement plan(conn, std::string("EXPLAIN QUERY PLAN SELECT * FROM guest_grants") +
                                     c.filter + gg::internal::NEWEST_FIRST + " LIMIT ? OFFSET ?");
    std::vector<std::string> steps;
    while (plan.executeStep()) steps.push_back(plan.getColumn("detail").getString());
    // The plan must be this single step. If SQLite had to sort, it would report a further step for
    // a temporary B-tree, and the lists would differ.
    EXPECT_EQ(steps, std::vector<std::string>{c.plan}) << c.filter;
  }
}
