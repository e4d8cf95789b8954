// Connecting with a code through the real program: vouchers of the central pool and grants of
// the sub-vendo boards, the refusals, the lock on guessed codes, writes that only land on the
// row as it was read, and one active session per device.
#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <map>
#include <optional>
#include <string>

#include "common/access/abuse.hpp"
#include "common/firewall/nft.hpp"
#include "common/lan/remote_vendos.hpp"
#include "nft_gate.hpp"
#include "program.hpp"

namespace taluvex::portal::testing {
namespace {

using taluvex::testing::exec_sql;

const std::string OTHER_MAC = "02:00:00:00:00:99";

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

struct Row {
  std::string status = "pending";
  std::string mac{};
  std::int64_t total = 60;
  std::int64_t used = 0;
  std::int64_t expires_in = 3600;
  std::string source = "vend";
  std::optional<std::int64_t> first_used_ago{};
};

void add_row(const std::string& code, const Row& r) {
  const std::int64_t t = now();
  db::exec(
      "INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes, "
      "created_at, first_used_at, expires_at, status, source, paid_pesos, paid_coins) "
      "VALUES (?, ?, ?, ?, 120, ?, ?, ?, ?, ?, 25, 25)",
      code, r.mac, r.total, r.used, t - 600,
      r.first_used_ago ? std::optional(t - *r.first_used_ago) : std::nullopt, t + r.expires_in,
      r.status, r.source);
}

// first_used_at|expires_at
std::string deadlines_of(const std::string& code) {
  return text_of(
      "SELECT ifnull(first_used_at, '-') || '|' || expires_at FROM vouchers "
      "WHERE code = '" +
      code + "'");
}

std::string row_of(const std::string& code) {
  return text_of(
      "SELECT status || '|' || mac || '|' || ifnull(first_used_at, '-') || '|' || "
      "expires_at FROM vouchers WHERE code = '" +
      code + "'");
}

Reply connect_from(const std::string& ns, const std::string& code,
                   const std::string& host = "10.0.10.1") {
  return http(ns, "POST", "/api/voucher/connect", nlohmann::json{{"code", code}}.dump(), host);
}

std::string error_of(const Reply& r) { return r.json().value("error", ""); }

using Connect = PortalProgram;

TEST_F(Connect, EachKindOfCode) {
  const std::string m = lan_mac();
  struct Case {
    const char* name;
    std::string code;  // the row's code; empty: no row
    Row row;
    std::string body;
    int status;
    std::string error;      // empty for 200
    std::string row_after;  // status|mac after, empty: not checked
  };
  const Case cases[] = {
      {"no code key", "", {}, "{}", 400, "voucher code required", ""},
      {"blank code", "", {}, R"({"code": " \t "})", 400, "voucher code required", ""},
      {"unknown code", "", {}, R"({"code": "NOSUCH22"})", 404, "voucher not found", ""},
      {"expired", "EXPD2222", {.status = "expired"}, "", 403, "voucher is expired", "expired|"},
      {"revoked", "RVKD2222", {.status = "revoked"}, "", 403, "voucher is revoked", "revoked|"},
      {"active elsewhere",
       "ELSW2222",
       {.status = "active", .mac = OTHER_MAC, .first_used_ago = 60},
       "",
       409,
       "voucher is already in use on another device",
       "active|" + OTHER_MAC},
      {"used up",
       "USED2222",
       {.status = "paused", .used = 60},
       "",
       403,
       "voucher has expired",
       "paused|"},
      {"past its deadline",
       "LATE2222",
       {.status = "paused", .expires_in = -1},
       "",
       403,
       "voucher has expired",
       "paused|"},
      {"paused on another device",
       "MOVE2222",
       {.status = "paused", .mac = OTHER_MAC, .first_used_ago = 60},
       "",
       200,
       "",
       "active|" + m},
      {"active here again",
       "HERE2222",
       {.status = "active", .mac = m, .first_used_ago = 60},
       "",
       200,
       "",
       "active|" + m},
      // Upper-casing is ASCII: an a-umlaut matches no code either way.
      {"non-ASCII letter",
       "\xc3\x84"
       "BCD2222",
       {},
       "{\"code\": \"\xc3\xa4"
       "bcd2222\"}",
       404,
       "voucher not found",
       "pending|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec_sql("DELETE FROM abuse_throttle");
    if (!c.code.empty()) add_row(c.code, c.row);
    const std::string before = c.code.empty() ? "" : deadlines_of(c.code);
    const Reply r = http("lan", "POST", "/api/voucher/connect",
                         c.body.empty() ? nlohmann::json{{"code", c.code}}.dump() : c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.json(), (nlohmann::json{{"ok", false}, {"error", c.error}}));
    } else {
      EXPECT_EQ(r.json()["voucher"]["code"], c.code);
      // A later connect keeps the validity deadline and the first use.
      EXPECT_EQ(deadlines_of(c.code), before);
      EXPECT_EQ(r.json()["voucher"]["expires_at"],
                scalar("SELECT expires_at FROM vouchers WHERE code = '" + c.code + "'"));
    }
    if (!c.row_after.empty()) {
      EXPECT_TRUE(row_of(c.code).starts_with(c.row_after + "|"));
    }
  }
  // Bodies the route cannot read are the client's error, not the server's.
  for (const char* body : {"[1]", "not json", R"({"code": 5})", R"({"code": null})"}) {
    SCOPED_TRACE(body);
    const Reply r = http("lan", "POST", "/api/voucher/connect", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"ok":false,"error":"bad_request"})");
  }
  EXPECT_EQ(portal_->output().find(" ERROR "), std::string::npos) << portal_->output();
}

// Unknown, unusable and taken codes all count as guesses.
TEST_F(Connect, TenWrongCodesOfAnyKindLockTheDevice) {
  add_row("GOOD2222", {});
  add_row("EXPD2222", {.status = "expired"});
  add_row("ELSW2222", {.status = "active", .mac = OTHER_MAC, .first_used_ago = 60});
  const std::pair<std::string, int> guesses[] = {
      {"WRONG222", 404}, {"EXPD2222", 403}, {"ELSW2222", 409}};
  for (int i = 0; i < 10; ++i) {
    const auto& [code, status] = guesses[i % 3];
    EXPECT_EQ(connect_from("lan", code).status, status) << code;
  }
  const Reply locked = connect_from("lan", "GOOD2222");
  ASSERT_EQ(locked.status, 429) << locked.body;
  const nlohmann::ordered_json body = nlohmann::ordered_json::parse(locked.body);
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  ASSERT_EQ(keys, (std::vector<std::string>{"ok", "error", "message", "seconds_remaining"}));
  EXPECT_EQ(body["error"], "abuse_locked");
  EXPECT_EQ(body["message"], "Too many wrong codes. Try again in 5 min.");
  EXPECT_EQ(row_of("GOOD2222").substr(0, 8), "pending|");
  // The coin slot's throttle is another matter.
  EXPECT_EQ(lan_post("/api/insert-coin/start").status, 200);
  // The lock is the device's own: another device connects.
  EXPECT_EQ(connect_from("lan2", "GOOD2222").status, 200);
}

// A device that sends its guesses all at once gets no more of them looked up than one that
// sends them one by one: the allowance of ten, a right code not counted.
TEST_F(Connect, GuessesSentAtOnceStopAtTheAllowance) {
  add_row("GOOD2222", {});
  add_row("GOOD3333", {});
  ASSERT_EQ(connect_from("lan", "GOOD3333").status, 200);
  // As many at once as one address may hold open, short of the cap of 16 connections.
  constexpr int GUESSES = 15;
  std::vector<std::future<Reply>> sent;
  sent.reserve(GUESSES);
  for (int i = 0; i < GUESSES; ++i) {
    sent.push_back(std::async(std::launch::async,
                              [i] { return connect_from("lan", "WRONG" + std::to_string(i)); }));
  }
  std::map<int, int> by_status;
  for (std::future<Reply>& reply : sent) ++by_status[reply.get().status];
  // What was not looked up was refused as locked, or as the device's other request.
  EXPECT_EQ(by_status[404] + by_status[429] + by_status[409], GUESSES);
  int looked_up = by_status[404];
  for (int i = 0; i < 10 && connect_from("lan", "WRONGONE").status == 404; ++i) ++looked_up;
  EXPECT_EQ(looked_up, 10);
  EXPECT_EQ(connect_from("lan", "GOOD2222").status, 429);
  EXPECT_EQ(row_of("GOOD2222").substr(0, 8), "pending|");
}

TEST_F(Connect, ARevocationDuringTheFirewallWorkWins) {
  add_row("RACE2222", {});
  NftStandIn nft(fake_,
                 "if [ \"$1 $2\" = 'add element' ]; then sqlite3 /var/lib/taluvex/state.db "
                 "\"UPDATE vouchers SET status='revoked' WHERE code='RACE2222'\"; fi\n"
                 "exec $REAL_NFT \"$@\"\n");
  const Reply r = connect_from("lan", "race2222");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error_of(r), "voucher is revoked");
  EXPECT_TRUE(row_of("RACE2222").starts_with("revoked||"));
  EXPECT_EQ(authorized().count(lan_mac()), 0u);
  EXPECT_TRUE(
      taluvex::testing::nft_fixture::client_elements(taluvex::nft::CLIENT_MARK_MAP).empty());
}

TEST_F(Connect, AFirewallRefusalChangesNothing) {
  add_row("WALL2222", {});
  NftStandIn nft(fake_,
                 "if [ \"$1 $2\" = 'add element' ]; then echo 'Error: no such set' >&2; exit 1; "
                 "fi\nexec $REAL_NFT \"$@\"\n");
  const Reply r = connect_from("lan", "WALL2222");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(error_of(r), "could not authorize device");
  EXPECT_EQ(r.json()["detail"], "nft failed: Error: no such set");
  EXPECT_TRUE(row_of("WALL2222").starts_with("pending||-|"));
}

// The firewall forwards an authorized device only from an address with its client mark: a
// connect whose mark nft refuses answers the refusal of the firewall, and takes the MAC out.
TEST_F(Connect, AConnectWithoutItsMarkIsRefused) {
  add_row("MARK2222", {});
  db::exec(
      "INSERT INTO guest_grants (vlan, ros_id, name, limit_uptime_s, status, created_at, "
      "updated_at) VALUES (10, '*1', 'GMARK', 3600, 'idle', 1, 1)");
  // A mark comes as one command or in a transaction on standard input.
  NftStandIn nft(
      fake_,
      "refuse() { echo 'Error: refused' >&2; exit 1; }\n"
      "if [ \"$1 $2 $5\" = 'add element client_marks' ]; then refuse; fi\n"
      "if [ \"$1 $2\" = '-f -' ]; then\n"
      "  commands=$(cat)\n"
      "  case \"$commands\" in *'add element inet taluvex client_marks'*) refuse;; esac\n"
      "  printf '%s\\n' \"$commands\" | exec $REAL_NFT \"$@\"\n"
      "fi\n"
      "exec $REAL_NFT \"$@\"\n");
  for (const char* code : {"MARK2222", "GMARK"}) {
    SCOPED_TRACE(code);
    const Reply r = connect_from("lan", code);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(error_of(r), "could not authorize device");
    EXPECT_EQ(authorized().count(lan_mac()), 0u);
    EXPECT_TRUE(
        taluvex::testing::nft_fixture::client_elements(taluvex::nft::CLIENT_MARK_MAP).empty());
  }
  EXPECT_TRUE(row_of("MARK2222").starts_with("pending||-|"));
  EXPECT_EQ(text_of("SELECT status FROM guest_grants"), "idle");
  EXPECT_EQ(taluvex::testing::count_rows("abuse_throttle"), 0);
}

// One active session per device: a second code pauses the first as a disconnect would, and
// once the second is over the device comes back to the first by its MAC.
TEST_F(Connect, ASecondCodePausesTheFirstUntilLoginResumesIt) {
  add_row("ONE22222", {});
  add_row("TWO22222", {});
  ASSERT_EQ(connect_from("lan", "ONE22222").status, 200);
  ASSERT_EQ(connect_from("lan", "TWO22222").status, 200);
  EXPECT_EQ(text_of("SELECT status || manual_pause FROM vouchers WHERE code = 'ONE22222'"),
            "paused0");
  EXPECT_EQ(row_of("TWO22222").substr(0, 7), "active|");

  exec_sql("UPDATE vouchers SET status = 'expired' WHERE code = 'TWO22222'");
  nft::remove_authorized_mac(lan_mac());
  const Reply login = lan_get("/login");
  EXPECT_EQ(login.status, 302);
  EXPECT_EQ(login.location, "/status");
  EXPECT_EQ(row_of("ONE22222").substr(0, 7), "active|");
  EXPECT_EQ(authorized().count(lan_mac()), 1u);
}

TEST_F(Connect, ACustomVoucherIsSoldAtItsFirstConnectOnly) {
  probe_sale_connections();
  add_row("CUST2222", {.source = "custom"});
  add_row("VEND2222", {});
  ASSERT_EQ(connect_from("lan", "CUST2222").status, 200);
  ASSERT_EQ(connect_from("lan", "CUST2222").status, 200);
  ASSERT_EQ(connect_from("lan", "VEND2222").status, 200);
  EXPECT_EQ(text_of("SELECT group_concat(code || '|' || k || '|' || c || '|' || m) "
                    "FROM sale_records"),
            "CUST2222|custom|25|60");
  EXPECT_EQ(scalar("SELECT ts_unix FROM sale_records"),
            scalar("SELECT first_used_at FROM vouchers WHERE code = 'CUST2222'"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_probe"), 1);
  EXPECT_EQ(sales_apart_from_purchase(), 0);  // booked with the first use
}

// A custom voucher the operator extended before its first use: the extension booked its own
// pesos and minutes, and the first use books only the rest, so each is booked once.
TEST_F(Connect, AnExtensionBeforeTheFirstUseIsNotBookedAgainWithIt) {
  add_row("CUST3333", {.total = 70, .source = "custom"});  // made for 20 and 60 min, then +5, +10
  exec_sql("INSERT INTO sale_records (tlx_id, event_id, ts_unix, code, c, m, k) VALUES "
           "('TLX-OTHER', 1, 1, 'CUST3333', 5, 10, 'extend')");
  ASSERT_EQ(connect_from("lan", "CUST3333").status, 200);
  EXPECT_EQ(text_of("SELECT group_concat(k || '|' || c || '|' || m, ' ') FROM "
                    "(SELECT * FROM sale_records ORDER BY ts_unix)"),
            "extend|5|10 custom|20|60");
  EXPECT_EQ(scalar("SELECT SUM(c) FROM sale_records"), scalar("SELECT paid_pesos FROM vouchers"));
}

// A custom voucher whose row changed while its connect did the firewall work: the connect
// tries again with the row as it is now, and books the sale only when that is still the
// voucher's first use.
TEST_F(Connect, ARetriedConnectOfACustomVoucher) {
  struct Case {
    const char* name;
    std::string change;
    std::string sales;
  };
  const Case cases[] = {
      {"a longer validity before the first use", "UPDATE vouchers SET validity_minutes = 240",
       "CUST2222|custom|25"},
      // Another connect of this device (the portal's program before a restart) used it first:
      // the sale was that connect's to book.
      {"its first use committed meanwhile",
       "UPDATE vouchers SET status = 'active', mac = '" + lan_mac() +
           "', first_used_at = strftime('%s', 'now'), expires_at = strftime('%s', 'now') + 7200",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec_sql("DELETE FROM vouchers; DELETE FROM sale_records");
    nft::remove_authorized_mac(lan_mac());
    add_row("CUST2222", {.source = "custom"});
    NftGate gate(fake_, "add element");
    const Reply r = gate.around([] { return connect_from("lan", "CUST2222"); },
                                [&] { exec_sql(c.change); });
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(row_of("CUST2222").substr(0, 7), "active|");
    EXPECT_EQ(text_of("SELECT ifnull(group_concat(code || '|' || k || '|' || c), '') FROM "
                      "sale_records"),
              c.sales);
  }
}

// Empties the state database's write-ahead log into the file.
void checkpoint() {
  SQLite::Database conn = db::open_db();
  conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The transactions committed since the last checkpoint: the commit frames of the
// write-ahead log.
std::int64_t commits_since_checkpoint() {
  const std::string wal = taluvex::testing::read_file(std::string(db::DB_PATH) + "-wal");
  const auto word = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(wal[at + i]);
    return v;
  };
  if (wal.size() < 32) return 0;
  const std::size_t frame = 24 + word(8);
  std::int64_t commits = 0;
  for (std::size_t at = 32; at + frame <= wal.size(); at += frame) {
    if (word(at + 8) != word(16) || word(at + 12) != word(20)) break;  // not this log's
    if (word(at + 4) != 0) ++commits;
  }
  return commits;
}

// A custom voucher's first use and its sale commit together, in as many transactions as a
// sold voucher's connect takes: a stop between two would lose the sale of a voucher in use.
TEST_F(Connect, ACustomVoucherIsSoldInTheTransactionOfItsUse) {
  add_row("VEND2222", {});
  add_row("CUST2222", {.source = "custom"});
  checkpoint();
  ASSERT_EQ(commits_since_checkpoint(), 0);
  ASSERT_EQ(connect_from("lan", "VEND2222").status, 200);
  const std::int64_t sold_voucher = commits_since_checkpoint();
  checkpoint();
  ASSERT_EQ(connect_from("lan", "CUST2222").status, 200);
  EXPECT_EQ(commits_since_checkpoint(), sold_voucher);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_records"), 1);
}

TEST_F(Connect, GrantsOfTheClientsOwnSegment) {
  const std::int64_t t = now();
  db::exec(
      "INSERT INTO guest_grants (vlan, ros_id, name, limit_uptime_s, used_s, expires_at, status, "
      "created_at, updated_at) VALUES (12, '*1', 'G12CODE', 3600, 59, ?, 'idle', ?, ?), "
      "(12, '*2', 'g12lower', 3600, 0, NULL, 'idle', ?, ?), "
      "(12, '*3', 'USEDUP', 60, 60, NULL, 'paused', ?, ?)",
      t + 7200, t - 600, t - 600, t, t, t, t);
  // From the primary LAN a segment's grant is nobody's.
  EXPECT_EQ(error_of(connect_from("lan", "G12CODE")), "voucher not found");
  for (const char* refused : {"g12lower", "USEDUP"}) {
    EXPECT_EQ(error_of(connect_from("v12", refused, "10.0.12.1")), "voucher not found") << refused;
  }
  const Reply r = connect_from("v12", "g12code", "10.0.12.1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["voucher"], (nlohmann::json{{"code", "G12CODE"},
                                                 {"minutes_total", 60},
                                                 {"minutes_used", 0},
                                                 {"validity_minutes", 130},
                                                 {"expires_at", t + 7200}}));
  EXPECT_EQ(authorized().count(v12_mac()), 1u);
  EXPECT_EQ(text_of("SELECT status || '|' || mac || '|' || client_ip FROM guest_grants "
                    "WHERE name = 'G12CODE'"),
            "active|" + v12_mac() + "|" + V12_CLIENT);
}

// The session API tells the status page where a grant's customer stands: at a sub-vendo
// board, which takes the coins of an extension, or on the primary LAN, which has no board.
TEST_F(Connect, AGrantIsShownWhereItsDeviceStands) {
  remote_vendos::insert_row(12);
  db::exec(
      "INSERT INTO guest_grants (vlan, ros_id, name, limit_uptime_s, status, created_at, "
      "updated_at) VALUES (10, '*1', 'GLAN', 3600, 'idle', 1, 1), "
      "(12, '*2', 'G12', 3600, 'idle', 1, 1)");
  struct Case {
    const char* ns;
    const char* host;
    const char* code;
    bool on_sub_vendo;
  };
  for (const Case& c :
       {Case{"lan", "10.0.10.1", "GLAN", false}, Case{"v12", "10.0.12.1", "G12", true}}) {
    SCOPED_TRACE(c.code);
    ASSERT_EQ(connect_from(c.ns, c.code, c.host).status, 200);
    const Reply session = http(c.ns, "GET", "/api/session", "", c.host);
    ASSERT_EQ(session.status, 200);
    EXPECT_EQ(session.json()["voucher"]["code"], c.code);
    EXPECT_EQ(session.json()["voucher"]["on_sub_vendo"], c.on_sub_vendo);
  }
}

TEST_F(Connect, AnIsolatedSegmentNeverRedeemsCentralVouchers) {
  add_row("CENT2222", {});
  remote_vendos::insert_row(12);
  const Reply isolated = connect_from("v12", "CENT2222", "10.0.12.1");
  EXPECT_EQ(isolated.status, 404);
  EXPECT_TRUE(portal_->wait_for(
      "voucher_connect: skipping central pool \u2014 client 10.0.12.2 on non-centralized "
      "sub-vendo VLAN 12"));
  EXPECT_TRUE(row_of("CENT2222").starts_with("pending||-|"));
}

// A code that could not be checked is neither right nor wrong: the device may try again, as
// often as it takes, and nothing counts against it.
TEST_F(Connect, ACodeThatCouldNotBeCheckedIsNoGuess) {
  add_row("CENT2222", {});
  remote_vendos::insert_row(12);  // isolated: its customers' codes are grants
  struct Case {
    const char* name;
    const char* ns;
    const char* host;
    std::string table;  // renamed away while the device tries
  };
  const Case cases[] = {
      {"the voucher table", "lan", "10.0.10.1", "vouchers"},
      {"the grant table", "v12", "10.0.12.1", "guest_grants"},
      {"the segment registry", "v12", "10.0.12.1", "remote_vendos"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = c.table == "guest_grants" ? "NOSUCH22" : "CENT2222";
    exec_sql("ALTER TABLE " + c.table + " RENAME TO away");
    for (int i = 0; i < 11; ++i) {
      const Reply r = connect_from(c.ns, code, c.host);
      ASSERT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(error_of(r), "could not check the code \u2014 try again");
    }
    exec_sql("ALTER TABLE away RENAME TO " + c.table);
    EXPECT_EQ(taluvex::testing::count_rows("abuse_throttle"), 0);
  }
  EXPECT_EQ(connect_from("lan", "CENT2222").status, 200);
}

// A connect writes the row as it was read: an extension, or a board's change, committed while
// the connect did its firewall work stays, and the answer tells the terms as they are now.
TEST_F(Connect, AChangeMadeDuringTheFirewallWorkStays) {
  struct Case {
    const char* name;
    Row row;
    std::string change;
    std::string minutes_and_validity;      // minutes_total|validity_minutes after
    std::int64_t validity_from_first_use;  // expires_at - first_used_at after, 0: not checked
  };
  const Case cases[] = {
      {"an extension of a paused voucher",
       {.status = "paused", .mac = OTHER_MAC, .first_used_ago = 600},
       "UPDATE vouchers SET minutes_total = minutes_total + 18, expires_at = expires_at + 1080",
       "78|120",
       0},
      {"a longer validity before the first use",
       {},
       "UPDATE vouchers SET validity_minutes = 240",
       "60|240",
       std::int64_t{240} * 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec_sql("DELETE FROM vouchers");
    nft::remove_authorized_mac(lan_mac());
    add_row("RACE2222", c.row);
    const std::int64_t expires_before = scalar("SELECT expires_at FROM vouchers");
    NftGate gate(fake_, "add element");
    const Reply r =
        gate.around([] { return connect_from("lan", "RACE2222"); }, [&] { exec_sql(c.change); });
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(text_of("SELECT status || '|' || mac FROM vouchers"), "active|" + lan_mac());
    EXPECT_EQ(text_of("SELECT minutes_total || '|' || validity_minutes FROM vouchers"),
              c.minutes_and_validity);
    const std::int64_t expires_at = scalar("SELECT expires_at FROM vouchers");
    if (c.validity_from_first_use != 0) {
      EXPECT_EQ(expires_at - scalar("SELECT first_used_at FROM vouchers"),
                c.validity_from_first_use);
    } else {
      EXPECT_EQ(expires_at, expires_before + 1080);
    }
    EXPECT_EQ(r.json()["voucher"]["expires_at"], expires_at);
    EXPECT_EQ(r.json()["voucher"]["minutes_total"], scalar("SELECT minutes_total FROM vouchers"));
  }
}

// The device's MAC is in the authorized set before its grant turns active: the session daemon
// pauses an active grant whose MAC is not, and would pause the customer who just connected.
TEST_F(Connect, AGrantTurnsActiveOnlyOnceItsMacIsAuthorized) {
  db::exec(
      "INSERT INTO guest_grants (vlan, ros_id, name, limit_uptime_s, status, created_at, "
      "updated_at) VALUES (12, '*1', 'G12CODE', 3600, 'idle', 1, 1)");
  NftGate gate(fake_, "add element");
  const Reply r =
      gate.around([] { return connect_from("v12", "G12CODE", "10.0.12.1"); },
                  [] { EXPECT_EQ(text_of("SELECT status FROM guest_grants"), "idle"); });
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text_of("SELECT status FROM guest_grants"), "active");
  EXPECT_EQ(authorized().count(v12_mac()), 1u);
}

// Once the MAC went into the authorized set, a connect that cannot write takes it out again,
// unless another active session of the device holds it.
TEST_F(Connect, AConnectThatCannotWriteTakesTheMacOutAgain) {
  struct Case {
    const char* name;
    std::string table;  // whose updates fail
    std::string code;
    bool other_session;
  };
  const Case cases[] = {
      {"a voucher", "vouchers", "WRIT2222", false},
      {"a voucher, the device online with another", "vouchers", "WRIT2222", true},
      {"a grant", "guest_grants", "GWRITE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec_sql("DELETE FROM vouchers; DELETE FROM guest_grants; DROP TRIGGER IF EXISTS refuse");
    nft::remove_authorized_mac(lan_mac());
    add_row("WRIT2222", {});
    db::exec(
        "INSERT INTO guest_grants (vlan, ros_id, name, limit_uptime_s, status, created_at, "
        "updated_at) VALUES (10, '*1', 'GWRITE', 3600, 'idle', 1, 1)");
    if (c.other_session) {
      add_row("HELD2222", {.status = "active", .mac = lan_mac(), .first_used_ago = 60});
      nft::add_authorized_mac(lan_mac(), 3600);
    }
    exec_sql("CREATE TRIGGER refuse BEFORE UPDATE ON " + c.table +
             " BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    const Reply r = connect_from("lan", c.code);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(error_of(r), "internal error");
    EXPECT_EQ(authorized().count(lan_mac()), c.other_session ? 1u : 0u);
    EXPECT_EQ(taluvex::testing::nft_fixture::client_elements(taluvex::nft::CLIENT_MARK_MAP).empty(),
              !c.other_session);
  }
}

}  // namespace
}  // namespace taluvex::portal::testing
