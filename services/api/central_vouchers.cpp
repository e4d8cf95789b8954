/*
 * Answers a board's add, set and remove of hotspot users from the vouchers table, and turns rows
 * into the sentences a board reads. The writing calls check the attributes they use, work inside a
 * transaction and turn database failures into "failure:" traps, while the look-ups answer an error
 * like an empty result. Set and remove read the row inside the transaction that changes it, so the
 * ownership check and the write see the same row. The row id ties the calls together: add returns
 * it as an item id, and the parser here turns such an id back into the row id that set and remove
 * take.
 */
#include "api/central_vouchers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "api/logger.hpp"
#include "api/uptime.hpp"
#include "common/access/guest_grants.hpp"
#include "common/access/voucher_life.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/remote_vendos.hpp"

namespace taluvex::api {

namespace gg = guest_grants;

namespace {

// summary_from reads these columns by index, so their order is fixed; the trailing space lets
// callers append their WHERE clause.
constexpr const char* SUMMARY_COLUMNS =
    "SELECT rowid, code, mac, minutes_total, validity_minutes, paid_coins FROM vouchers ";

// Arithmetic on stored and board-sent numbers, which may be absurd: a result past 64 bits is
// a failure of the request, never a wrapped value.
std::int64_t checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) throw std::overflow_error("value out of range");
  return r;
}
std::int64_t checked_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) throw std::overflow_error("value out of range");
  return r;
}
std::int64_t checked_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) throw std::overflow_error("value out of range");
  return r;
}

// Rounds down and stops at zero: 119 s is 1 minute, 59 s is 0, and a negative time is 0.
std::int64_t whole_minutes(std::int64_t seconds) {
  return std::max<std::int64_t>(text::floor_div(seconds, 60), 0);
}

// Filled by position: the column order of SUMMARY_COLUMNS and the field order of VoucherSummary
// have to change together.
VoucherSummary summary_from(const SQLite::Statement& q) {
  return {q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getString(),
          q.getColumn(3).getInt64(), q.getColumn(4).getInt64(),  q.getColumn(5).getInt64()};
}

std::string vlan_text(const std::optional<std::int64_t>& vlan) {
  return vlan ? std::to_string(*vlan) : "none";
}

// The first two fields are minutes, expires_at is a Unix time in seconds.
struct Deadline {
  std::int64_t validity_minutes;
  std::int64_t shelf_life_minutes;
  std::int64_t expires_at;
};

// The board's comment gives the validity; without one, the voucher is valid for its own
// minutes and keeps the box's shelf life, so that it is not born at its deadline.
Deadline new_voucher_deadline(const std::string& comment, std::int64_t minutes_total,
                              std::int64_t now) {
  const std::int64_t validity = gg::validity_minutes_from_comment(comment);
  // The dereference relies on expires_from_comment giving a time whenever the validity is
  // positive.
  if (validity > 0) return {validity, validity, *gg::expires_from_comment(comment, now)};
  const auto shelf = settings_store::read_integer("vend_voucher_shelf_life_minutes");
  // Thrown before any row is written; user_add_centralized answers it as a trap.
  if (!shelf) throw std::runtime_error("settings unreadable");
  // With a shelf life of 1440 minutes and now at 1000000, the deadline is 1000000 + 86400 =
  // 1086400.
  return {minutes_total, *shelf, checked_add(now, checked_mul(*shelf, 60))};
}

// A voucher as it stood before a set. minutes_used, first_used_at and source_vlan only guide the
// decisions and are not written back.
struct StoredVoucher {
  std::int64_t minutes_total = 0;
  std::int64_t minutes_used = 0;
  std::int64_t validity_minutes = 0;
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> first_used_at;
  std::int64_t paid_pesos = 0;
  std::int64_t paid_coins = 0;
  std::optional<std::int64_t> source_vlan;
};

// A row from another source is reported as none, exactly like a row id that does not exist.
std::optional<StoredVoucher> read_for_set(SQLite::Database& conn, std::int64_t rowid) {
  SQLite::Statement q(conn,
                      "SELECT minutes_total, minutes_used, validity_minutes, expires_at, "
                      "first_used_at, paid_pesos, paid_coins, source_vlan FROM vouchers "
                      "WHERE rowid=? AND source='esp'");
  q.bind(1, rowid);
  if (!q.executeStep()) return std::nullopt;
  return StoredVoucher{q.getColumn(0).getInt64(),        q.getColumn(1).getInt64(),
                       q.getColumn(2).getInt64(),        q.getColumn(3).getInt64(),
                       db::optional_int(q.getColumn(4)), q.getColumn(5).getInt64(),
                       q.getColumn(6).getInt64(),        db::optional_int(q.getColumn(7))};
}

// The new numbers of a set: the grown total, the coins of this extend (once), and the
// validity and deadline of the new comment.
StoredVoucher apply_set(const StoredVoucher& row, const std::optional<std::int64_t>& limit_s,
                        const std::optional<std::string>& comment) {
  StoredVoucher out = row;
  // The limit is the new total, not an addition to the old one.
  if (limit_s) out.minutes_total = whole_minutes(*limit_s);
  if (!comment) return out;
  // Coins count only when the total grows. Going from 60 to 90 minutes with 5 coins in the comment
  // adds 5; the same set sent again finds 90 against 90 and adds nothing. A comment sent without a
  // limit adds none either.
  if (out.minutes_total > row.minutes_total) {
    const std::int64_t added = gg::coins_paid_from_comment(*comment);
    if (added > 0) {
      out.paid_pesos = checked_add(out.paid_pesos, added);
      out.paid_coins = checked_add(out.paid_coins, added);
    }
  }
  const std::int64_t validity = gg::validity_minutes_from_comment(*comment);
  // A comment without a validity leaves the old validity and deadline in place, but any coins
  // added above are kept.
  if (validity <= 0) return out;
  out.validity_minutes = validity;
  // Null and 0 both mean not used yet: the new validity is stored, and the deadline stays as it
  // was.
  if (!row.first_used_at || *row.first_used_at == 0) return out;
  const std::int64_t first_used = *row.first_used_at;
  // The validity runs from the first use, not from this extend.
  out.expires_at = *gg::expires_from_comment(*comment, first_used);
  const std::int64_t now = clock::now_unix();
  // The minutes still unused, in seconds; more minutes used than the total count as none left.
  const std::int64_t remaining_s =
      checked_mul(std::max<std::int64_t>(checked_sub(out.minutes_total, row.minutes_used), 0), 60);
  // The deadline may not cut off unused minutes. Take now 100000, first use 97010, and 90 unused
  // minutes (5400 s). A comment deadline of 100610 leaves only 610 s, so it moves to 105400. The
  // validity becomes the 8390 s since first use in minutes, rounded up by the added 59: 140.
  if (checked_sub(out.expires_at, now) < remaining_s) {
    out.expires_at = checked_add(now, remaining_s);
    out.validity_minutes =
        text::floor_div(checked_add(checked_sub(out.expires_at, first_used), 59), 60);
  }
  return out;
}

// An attribute sent empty comes back as an empty string and an absent one as none, so that a set
// can leave alone what the board did not send.
std::optional<std::string> present(const Attrs& attrs, const std::string& key) {
  const auto it = attrs.find(key);
  if (it == attrs.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Both add and the look-up by name pass through here, so " ab12 " and "AB12" name the same
// voucher.
std::string voucher_code(std::string_view name) { return text::upper(text::strip(name)); }

Reply user_add_centralized(std::int64_t vlan, const Attrs& attrs) {
  const std::string name = attr(attrs, "name");
  if (name.empty()) return trap("missing name");
  const std::string code = voucher_code(name);
  const std::string comment = attr(attrs, "comment");
  const std::optional<std::int64_t> limit_s = parse_uptime(attr(attrs, "limit-uptime"));
  if (!limit_s) return uptime_out_of_range();
  const std::int64_t minutes_total = whole_minutes(*limit_s);
  const std::int64_t coins = gg::coins_paid_from_comment(comment);
  const std::int64_t now = clock::now_unix();
  std::int64_t rowid = 0;
  try {
    // Worked out before the write connection is opened, so an unreadable setting or an overflow
    // fails without touching the vouchers.
    const Deadline deadline = new_voucher_deadline(comment, minutes_total, now);
    db::SharedWrite conn;
    // The inner try singles out a code that already exists, which gets an answer of its own; other
    // database errors are rethrown to the outer handler. In both cases the transaction is rolled
    // back when txn is destroyed uncommitted.
    try {
      SQLite::Transaction txn(*conn);
      rowid = voucher_life::issue_for_board(*conn,
                                            {code, minutes_total, deadline.validity_minutes,
                                             deadline.shelf_life_minutes, now, deadline.expires_at},
                                            vlan, coins);
      txn.commit();
    } catch (const SQLite::Exception& e) {
      if (!db::is_unique_violation(e)) throw;
      logger()->warn("api: centralized user/add code-collision vlan={} code={}: {}", vlan,
                     text::escape_controls(code), text::escape_controls(e.what()));
      return trap("failure: already have user with this name");
    }
  } catch (const std::exception& e) {
    logger()->error("api: centralized user/add failed vlan={} code={}: {}", vlan,
                    text::escape_controls(code), text::escape_controls(e.what()));
    return trap(std::string("failure: ") + e.what());
  }
  const std::string id = voucher_ros_id(rowid);
  logger()->info("api: user/add CENTRALIZED vlan={} code={} id={} uptime={}s \u20b1{}", vlan,
                 text::escape_controls(code), id, *limit_s, coins);
  return done_with_ret(id);
}

Reply user_set_centralized(std::int64_t vlan, std::int64_t rowid, const Attrs& attrs) {
  const std::optional<std::string> limit = present(attrs, "limit-uptime");
  const std::optional<std::string> comment = present(attrs, "comment");
  // Answered as done without opening the database, so not even the row's existence is checked.
  if (!limit && !comment) {
    logger()->info("api: user/set CENTRALIZED rowid={} no-op", rowid);
    return done();
  }
  std::optional<std::int64_t> limit_s;
  if (limit) {
    limit_s = parse_uptime(*limit);
    if (!limit_s) return uptime_out_of_range();
  }
  const bool centralizes = remote_vendos::centralize_vouchers(vlan);
  StoredVoucher updated;
  try {
    db::SharedWrite conn;
    // An immediate transaction takes SQLite's write lock before the read, so no other writer can
    // change the totals between reading them and storing the sums built on them.
    SQLite::Transaction txn = db::begin_immediate(*conn);
    const std::optional<StoredVoucher> row = read_for_set(*conn, rowid);
    if (!row) return trap("no such item");
    // An empty source_vlan compares unequal to any vlan, so a row without a minting segment is
    // refused here too. The board gets the same answer as for a missing row; only the log tells
    // the two apart.
    if (!centralizes && row->source_vlan != vlan) {
      logger()->warn(
          "api: user/set CENTRALIZED rowid={} refused for vlan={}: minted on vlan {}, and this "
          "segment does not centralize",
          rowid, vlan, vlan_text(row->source_vlan));
      return trap("no such item");
    }
    updated = apply_set(*row, limit_s, comment);
    // All five values are written, those the set did not change with their old contents.
    voucher_life::set_by_board(*conn, rowid,
                               {updated.minutes_total, updated.validity_minutes, updated.expires_at,
                                updated.paid_pesos, updated.paid_coins});
    txn.commit();
  } catch (const std::exception& e) {
    logger()->error("api: centralized user/set failed rowid={}: {}", rowid,
                    text::escape_controls(e.what()));
    return trap(std::string("failure: ") + e.what());
  }
  logger()->info(
      "api: user/set CENTRALIZED rowid={} minutes_total={} validity={}m expires_at={} "
      "paid=\u20b1{}/{}c",
      rowid, updated.minutes_total, updated.validity_minutes, updated.expires_at,
      updated.paid_pesos, updated.paid_coins);
  return done();
}

// A missing row is answered as done, and so is a voucher of another segment, which stays
// unchanged; the refusal shows only in the log.
Reply user_remove_centralized(std::int64_t vlan, std::int64_t rowid) {
  try {
    db::SharedWrite conn;
    SQLite::Transaction txn = db::begin_immediate(*conn);
    SQLite::Statement owner(*conn,
                            "SELECT source_vlan FROM vouchers WHERE rowid=? AND source='esp'");
    owner.bind(1, rowid);
    if (owner.executeStep()) {
      const std::optional<std::int64_t> source_vlan = db::optional_int(owner.getColumn(0));
      // Stricter than a set: centralizing now does not help, and a row without a minting segment
      // is refused as well.
      if (source_vlan != vlan) {
        logger()->warn(
            "api: user/remove CENTRALIZED rowid={} refused for vlan={}: minted on vlan {}", rowid,
            vlan, vlan_text(source_vlan));
        return done();
      }
      voucher_life::expire_for_board(*conn, rowid);
    }
    txn.commit();
  } catch (const std::exception& e) {
    logger()->warn("api: centralized user/remove failed rowid={}: {}", rowid,
                   text::escape_controls(e.what()));
    return trap(std::string("failure: ") + e.what());
  }
  logger()->info("api: user/remove CENTRALIZED rowid={} -> expired", rowid);
  return done();
}

std::vector<VoucherSummary> voucher_list_for_vlan(std::int64_t vlan) {
  std::vector<VoucherSummary> out;
  try {
    db::SharedRead q(std::string(SUMMARY_COLUMNS) + "WHERE source='esp' AND source_vlan=?");
    q->bind(1, vlan);
    while (q->executeStep()) out.push_back(summary_from(*q));
  } catch (const std::exception&) {
    // Rows read before the error are dropped, so a caller never gets part of a list.
    return {};
  }
  return out;
}

std::optional<VoucherSummary> voucher_lookup_by_name(std::string_view name) {
  try {
    db::SharedRead q(std::string(SUMMARY_COLUMNS) + "WHERE code=? AND source='esp'");
    q->bind(1, voucher_code(name));
    if (q->executeStep()) return summary_from(*q);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Row id 255 becomes "*VFF".
std::string voucher_ros_id(std::int64_t rowid) {
  return fmt::format("{}{:X}", VOUCHER_ID_PREFIX, rowid);
}

// The reverse of voucher_ros_id, except that lower-case digits are taken as well: "*Vff" and
// "*VFF" both give 255.
std::optional<std::int64_t> voucher_rowid_from_ros_id(std::string_view ros_id) {
  if (!ros_id.starts_with(VOUCHER_ID_PREFIX)) return std::nullopt;
  // 2 is the length of VOUCHER_ID_PREFIX and has to change with it.
  const std::string_view digits = ros_id.substr(2);
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : digits) {
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Each digit shifts the value by one hex place: "1F" goes 1, then 1 * 16 + 15 = 31. A value
    // past 64 bits gives none, since a wrapped one could name another row.
    if (__builtin_mul_overflow(value, 16, &value) || __builtin_add_overflow(value, d, &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// The row is dressed as a grant so that grant_to_re formats both kinds of user alike.
Sentence voucher_row_to_re(const VoucherSummary& row, const Proplist& proplist) {
  gg::Grant g;
  g.ros_id = voucher_ros_id(row.rowid);
  g.name = row.code;
  // An absurd total is capped here instead of failing as checked_mul would, so one such row does
  // not spoil a whole listing.
  if (__builtin_mul_overflow(row.minutes_total, 60, &g.limit_uptime_s)) {
    g.limit_uptime_s = std::numeric_limits<std::int64_t>::max();
  }
  g.comment = voucher_comment(row);
  g.mac = row.mac;
  return grant_to_re(g, proplist);
}

std::string voucher_comment(const VoucherSummary& row) {
  if (row.validity_minutes <= 0) return "";
  // The total, the coins, a field left empty and the validity, in this order; the empty field is
  // why two bars stand together.
  return fmt::format("{}m|{}||{}m", row.minutes_total, row.paid_coins, row.validity_minutes);
}

}  // namespace taluvex::api
