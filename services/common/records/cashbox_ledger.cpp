#include "common/records/cashbox_ledger.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <vector>
#include <memory>

#include "common/access/guest_grants.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/records/create_tables.hpp"
#include "common/lan/remote_vendos.hpp"

namespace taluvex::cashbox_ledger {

namespace {

// A voucher's sale time: a custom voucher counts as sold at its first connection, every
// other voucher at its creation. A custom voucher never used counts in no figure.
constexpr const char* SALE_TS =
    "(CASE WHEN source='custom' THEN first_used_at ELSE created_at END)";

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("collections");
  return l;
}

std::string vlan_text(std::optional<std::int64_t> vlan) {
  return vlan ? std::to_string(*vlan) : "None";
}

bool uses_grants(std::optional<std::int64_t> vlan, bool centralized) {
  return vlan.has_value() && !centralized;
}

// The coins the own slot recorded (its coin daemon writes one coin_events row per coin it
// accepts): all of them, or those after a collection's time. None when they cannot be read.
std::optional<std::int64_t> slot_coins(SQLite::Database& conn,
                                       std::optional<std::int64_t> after = std::nullopt) {
  try {
    return after ? db::count_coin_events_since(conn, *after + 1)
                 : db::count_coin_events_total(conn);
  } catch (const std::exception& e) {
    logger()->debug("coin_events read failed: {}", e.what());
    return std::nullopt;
  }
}

// A grant holds no peso column: its comment's coin count is the pesos (one-peso coins).
// The comment holds one payment, so an extended grant counts its last payment only. None when
// the grants cannot be read.
std::optional<Totals> grant_totals(std::int64_t vlan, std::int64_t since = 0) {
  try {
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement q(conn, "SELECT comment FROM guest_grants WHERE vlan=? AND created_at > ?");
    db::bind_all(q, vlan, since);
    Totals t;
    while (q.executeStep()) {
      t.coins += guest_grants::coins_paid_from_comment(q.getColumn(0).getString());
      ++t.sales;
    }
    t.coin_pesos = t.coins;
    return t;
  } catch (const std::exception& e) {
    logger()->debug("_grant_totals(vlan={}) failed: {}", vlan, e.what());
    return std::nullopt;
  }
}

std::int64_t clamped_difference(std::int64_t now, std::int64_t then) {
  return std::max<std::int64_t>(now - then, 0);
}

// A collection stored before the own slot's coins were read holds no reading of them: its
// period's coins are bounded by its time instead, once; the next collection stores a reading.
bool bounded_by_time(const Totals& now, const Collection& last) {
  return now.dropped && !last.odometer.dropped;
}

// What a voucher box took since a collection, each figure at least 0. dropped_after is the
// count of the own slot's coins after the collection's time, where bounded_by_time; none
// when it could not be read.
std::optional<Totals> since_collection(const Totals& now, const Collection& last,
                                       std::optional<std::int64_t> dropped_after) {
  const Totals& odo = last.odometer;
  Totals t{clamped_difference(now.coins, odo.coins),
           clamped_difference(now.coin_pesos, odo.coin_pesos),
           clamped_difference(now.custom_pesos, odo.custom_pesos),
           clamped_difference(now.sales, odo.sales)};
  if (!now.dropped) return t;
  if (bounded_by_time(now, last)) {
    if (!dropped_after) return std::nullopt;
    t.dropped = dropped_after;
    // The coins up to the collection that no sale had taken then were in its box: a sale of
    // this period that takes them (a purchase that spanned the collection) brings none here.
    t.carried = clamped_difference(*now.dropped - *dropped_after, odo.coins);
  } else {
    t.dropped = clamped_difference(*now.dropped, *odo.dropped);
    t.carried = clamped_difference(*odo.dropped, odo.coins);
  }
  return t;
}

struct Slot {
  std::optional<std::int64_t> vlan;
  std::string label;
  bool centralized;
};

// A ledger row read with its id, collected_at, expected_coins, counted_coins, note and the five
// odometer columns.
Collection collection_of(const SQLite::Statement& q) {
  return Collection{q.getColumn("id").getInt64(),
                    q.getColumn("collected_at").getInt64(),
                    q.getColumn("expected_coins").getInt64(),
                    db::optional_int(q.getColumn("counted_coins")),
                    q.getColumn("note").getString(),
                    {q.getColumn("odo_coins").getInt64(), q.getColumn("odo_pesos").getInt64(),
                     q.getColumn("odo_custom").getInt64(), q.getColumn("odo_sales").getInt64(),
                     db::optional_int(q.getColumn("odo_dropped"))}};
}

// Every box's sources, read on one connection in a fixed number of statements whatever the
// number of boxes: the voucher figures grouped by issuing VLAN, the own slot's recorded coins,
// the last collection recorded for each box, and the grant comments of every VLAN. A source that
// cannot be read stays unread.
struct Sources {
  std::optional<std::map<std::optional<std::int64_t>, Totals>> vouchers;
  std::optional<std::int64_t> dropped;
  std::optional<std::map<std::string, Collection>> last;
  // The own slot's coins after its last collection, read where that is bounded_by_time.
  std::optional<std::int64_t> dropped_after_last;
  // The own slot's coins of a purchase under way.
  std::int64_t open = 0;
  struct Grant {
    std::int64_t created_at;
    std::int64_t coins;
  };
  std::optional<std::map<std::int64_t, std::vector<Grant>>> grants;
};

// Per issuing VLAN (none: the own slot), the voucher figures of the box that sold them: a
// sub-vendo's vouchers less the coins their extensions took at the own slot (slot_coins), and
// those coins added to the own slot's. Rows of other sources with a VLAN count only for the
// coins they took at the own slot. Throws what fails.
std::map<std::optional<std::int64_t>, Totals> read_voucher_groups(SQLite::Database& conn) {
  constexpr const char* KEPT = "(source_vlan IS NULL OR source = 'esp')";
  constexpr const char* AT_OWN_SLOT = "(CASE WHEN source_vlan IS NULL THEN 0 ELSE slot_coins END)";
  const std::string home_coins = fmt::format("(paid_coins - {})", AT_OWN_SLOT);
  SQLite::Statement q(
      conn,
      fmt::format("SELECT source_vlan, "
                  "COALESCE(SUM(CASE WHEN {0} AND {2} > 0 THEN {2} ELSE 0 END), 0), "
                  "COALESCE(SUM(CASE WHEN {0} AND {2} > 0 THEN paid_pesos - {1} ELSE 0 END), 0), "
                  "COALESCE(SUM(CASE WHEN {0} AND paid_coins = 0 AND source = 'custom' "
                  "THEN paid_pesos ELSE 0 END), 0), "
                  "COALESCE(SUM({0}), 0), COALESCE(SUM({1}), 0) "
                  "FROM vouchers WHERE {3} IS NOT NULL GROUP BY source_vlan",
                  KEPT, AT_OWN_SLOT, home_coins, SALE_TS));
  std::map<std::optional<std::int64_t>, Totals> groups;
  std::int64_t at_own_slot = 0;
  while (q.executeStep()) {
    groups[db::optional_int(q.getColumn(0))] =
        Totals{q.getColumn(1).getInt64(), q.getColumn(2).getInt64(), q.getColumn(3).getInt64(),
               q.getColumn(4).getInt64()};
    at_own_slot += q.getColumn(5).getInt64();
  }
  Totals& own = groups[std::nullopt];
  own.coins += at_own_slot;
  own.coin_pesos += at_own_slot;
  return groups;
}

// The coins of the purchase or extension under way at the own slot, out of dropped (every coin
// it recorded): those since the open session's start. 0 when none is open, or when the
// sessions cannot be read (logged): the figure only tells apart coins that bought nothing yet.
std::int64_t open_purchase_coins(SQLite::Database& conn, std::int64_t dropped) {
  try {
    SQLite::Statement q(conn, "SELECT MIN(baseline_event_count) FROM coin_sessions");
    if (!q.executeStep() || q.getColumn(0).isNull()) return 0;
    return std::max<std::int64_t>(dropped - q.getColumn(0).getInt64(), 0);
  } catch (const std::exception& e) {
    logger()->debug("coin_sessions read failed: {}", e.what());
    return 0;
  }
}

// The box's voucher figures, with the coins its slot recorded for the own slot; none when
// they cannot be read.
std::optional<Totals> voucher_lifetime(std::optional<std::int64_t> vlan) {
  try {
    SQLite::Database conn = db::open_db(true);
    const auto groups = read_voucher_groups(conn);
    const auto found = groups.find(vlan);
    Totals t = found == groups.end() ? ZERO : found->second;
    if (!vlan) {
      t.dropped = slot_coins(conn);
      if (!t.dropped) return std::nullopt;
    }
    return t;
  } catch (const std::exception& e) {
    logger()->debug("_voucher_lifetime(vlan={}) failed: {}", vlan_text(vlan), e.what());
    return std::nullopt;
  }
}

std::optional<std::map<std::string, Collection>> read_last_collections(SQLite::Database& conn) {
  try {
    SQLite::Statement q(conn,
                        "SELECT id, device_key, collected_at, expected_coins, counted_coins, note, "
                        "odo_coins, odo_pesos, odo_custom, odo_sales, odo_dropped FROM "
                        "cashbox_ledger WHERE "
                        "id IN (SELECT MAX(id) FROM cashbox_ledger GROUP BY device_key)");
    std::map<std::string, Collection> last;
    while (q.executeStep()) {
      last[q.getColumn("device_key").getString()] = collection_of(q);
    }
    return last;
  } catch (const std::exception& e) {
    logger()->debug("last_collection(all boxes) failed: {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::map<std::int64_t, std::vector<Sources::Grant>>> read_grants(
    SQLite::Database& conn) {
  try {
    SQLite::Statement q(conn, "SELECT vlan, created_at, comment FROM guest_grants");
    std::map<std::int64_t, std::vector<Sources::Grant>> grants;
    while (q.executeStep()) {
      grants[q.getColumn(0).getInt64()].push_back(
          {q.getColumn(1).getInt64(),
           guest_grants::coins_paid_from_comment(q.getColumn(2).getString())});
    }
    return grants;
  } catch (const std::exception& e) {
    logger()->debug("_grant_totals(all boxes) failed: {}", e.what());
    return std::nullopt;
  }
}

Sources read_sources(bool any_grant_box) {
  Sources sources;
  try {
    SQLite::Database conn = db::open_db(true);
    try {
      sources.vouchers = read_voucher_groups(conn);
    } catch (const std::exception& e) {
      logger()->debug("_voucher_lifetime(all boxes) failed: {}", e.what());
    }
    sources.dropped = slot_coins(conn);
    if (sources.dropped) sources.open = open_purchase_coins(conn, *sources.dropped);
    sources.last = read_last_collections(conn);
    if (sources.dropped && sources.last) {
      const auto own = sources.last->find(OPI_KEY);
      if (own != sources.last->end() && !own->second.odometer.dropped) {
        sources.dropped_after_last = slot_coins(conn, own->second.collected_at);
      }
    }
    if (any_grant_box) sources.grants = read_grants(conn);
  } catch (const std::exception& e) {
    logger()->debug("cash box sources unreadable: {}", e.what());
  }
  return sources;
}

std::optional<Totals> grant_figures(const Sources& sources, std::int64_t vlan, std::int64_t since) {
  if (!sources.grants) return std::nullopt;
  Totals t;
  const auto found = sources.grants->find(vlan);
  if (found == sources.grants->end()) return t;
  for (const Sources::Grant& g : found->second) {
    if (g.created_at <= since) continue;
    t.coins += g.coins;
    ++t.sales;
  }
  t.coin_pesos = t.coins;
  return t;
}

// A figure that cannot be read stays unread: a zero would tell the operator the box is empty,
// and a lifetime taken for the uncollected figure would ask for cash collected long ago.
Box box_for(const Slot& slot, const Sources& sources) {
  Box box;
  box.device_key = device_key_for_vlan(slot.vlan);
  box.vlan = slot.vlan;
  box.label = slot.label;
  if (slot.vlan) box.centralized = slot.centralized;
  box.uses_grants = uses_grants(slot.vlan, slot.centralized);
  if (box.uses_grants) {
    box.lifetime = grant_figures(sources, *slot.vlan, 0);
  } else if (sources.vouchers && (slot.vlan || sources.dropped)) {
    const auto found = sources.vouchers->find(slot.vlan);
    box.lifetime = found == sources.vouchers->end() ? ZERO : found->second;
    if (!slot.vlan) box.lifetime->dropped = sources.dropped;
  }
  if (!sources.last) {
    box.collections_read = false;
    return box;
  }
  const auto last = sources.last->find(box.device_key);
  if (last != sources.last->end()) box.last_collection = last->second;
  box.collecting_since = box.last_collection ? box.last_collection->collected_at : 0;
  if (box.uses_grants) {
    box.uncollected = grant_figures(sources, *slot.vlan, box.collecting_since);
  } else if (box.lifetime) {
    box.uncollected = box.lifetime;
    if (box.last_collection) {
      box.uncollected =
          since_collection(*box.lifetime, *box.last_collection, sources.dropped_after_last);
    }
    if (!slot.vlan && box.uncollected) box.uncollected->open = sources.open;
  }
  return box;
}

}  // namespace

void init() {
  records::create_tables(SCHEMA_SQL, *logger(), "collections");
  // A table made before the own slot's coins were read gains their odometer column; its
  // rows keep NULL there.
  try {
    SQLite::Database conn = db::open_db(false);
    if (db::add_column_if_missing(conn, "cashbox_ledger", "odo_dropped", "INTEGER")) {
      logger()->info("collections: migrated \u2014 added cashbox_ledger.odo_dropped");
    }
  } catch (const std::exception& e) {
    logger()->warn("collections init failed: {}", e.what());
  }
}

std::string device_key_for_vlan(std::optional<std::int64_t> vlan) {
  return vlan ? "vlan:" + std::to_string(*vlan) : OPI_KEY;
}

std::optional<Collection> last_collection(const std::string& device_key) {
  try {
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement q(conn,
                        "SELECT id, collected_at, expected_coins, counted_coins, note, odo_coins, "
                        "odo_pesos, odo_custom, odo_sales, odo_dropped FROM cashbox_ledger WHERE "
                        "device_key=? ORDER BY id DESC LIMIT 1");
    db::bind_all(q, device_key);
    if (!q.executeStep()) return std::nullopt;
    return collection_of(q);
  } catch (const std::exception& e) {
    logger()->debug("last_collection({}) failed: {}", device_key, e.what());
    throw LedgerReadError(e.what());
  }
}

std::optional<Totals> lifetime_totals(std::optional<std::int64_t> vlan, bool centralized) {
  return uses_grants(vlan, centralized) ? grant_totals(*vlan) : voucher_lifetime(vlan);
}

std::optional<Totals> uncollected_totals(std::optional<std::int64_t> vlan, bool centralized,
                                         const std::optional<Collection>& last,
                                         const std::optional<Totals>& lifetime) {
  if (uses_grants(vlan, centralized)) return grant_totals(*vlan, last ? last->collected_at : 0);
  const std::optional<Totals> now = lifetime ? lifetime : voucher_lifetime(vlan);
  if (!now) return now;
  std::optional<std::int64_t> dropped_after;
  std::int64_t open = 0;
  if (now->dropped) {
    try {
      SQLite::Database conn = db::open_db(true);
      open = open_purchase_coins(conn, *now->dropped);
      if (last && bounded_by_time(*now, *last)) dropped_after = slot_coins(conn, last->collected_at);
    } catch (const std::exception& e) {
      logger()->debug("coin_events read failed: {}", e.what());
    }
  }
  std::optional<Totals> period = last ? since_collection(*now, *last, dropped_after) : now;
  if (period && now->dropped) period->open = open;
  return period;
}

std::vector<Box> list_devices() {
  std::vector<Slot> slots{{std::nullopt, "This vendo (coin slot)", true}};
  for (const remote_vendos::Segment& segment : remote_vendos::list_all()) {
    slots.push_back({segment.vlan, fmt::format("Sub-vendo {}", segment.vlan),
                     segment.centralize_vouchers != 0});
  }
  const bool any_grant_box = std::any_of(slots.begin(), slots.end(), [](const Slot& slot) {
    return uses_grants(slot.vlan, slot.centralized);
  });
  const Sources sources = read_sources(any_grant_box);
  std::vector<Box> boxes;
  boxes.reserve(slots.size());
  for (const Slot& slot : slots) boxes.push_back(box_for(slot, sources));
  return boxes;
}

std::optional<std::int64_t> record_collection(const std::string& device_key,
                                              const std::optional<Totals>& expected,
                                              const std::optional<Totals>& odometer,
                                              std::optional<std::int64_t> counted_coins,
                                              const std::string& note,
                                              std::optional<std::int64_t> now) {
  const std::int64_t ts = now.value_or(clock::now_unix());
  // An odometer from a failed read would make the next period count every earlier sale again.
  if (!expected || !odometer) {
    logger()->warn("record_collection({}) failed: {} could not be read", device_key,
                   !odometer ? "the lifetime totals" : "the uncollected totals");
    return std::nullopt;
  }
  try {
    const std::optional<Collection> prev = last_collection(device_key);
    const std::int64_t period_from = prev ? prev->collected_at : 0;
    SQLite::Database conn = db::open_db(false);
    SQLite::Transaction txn(conn);
    SQLite::Statement q(conn,
                        "INSERT INTO cashbox_ledger (device_key, collected_at, period_from, "
                        "expected_coins, expected_pesos, odo_coins, odo_pesos, odo_custom, "
                        "odo_sales, odo_dropped, counted_coins, note, created_at) VALUES "
                        "(?,?,?,?,?,?,?,?,?,?,?,?,?)");
    db::bind_all(q, device_key, ts, period_from, expected->in_box(),
                 expected->coin_pesos + expected->custom_pesos, odometer->coins,
                 odometer->coin_pesos, odometer->custom_pesos, odometer->sales, odometer->dropped,
                 counted_coins, text::cut(text::strip(note), NOTE_MAX), ts);
    q.exec();
    const std::int64_t id = conn.getLastInsertRowid();
    txn.commit();
    return id;
  } catch (const std::exception& e) {
    logger()->warn("record_collection({}) failed: {}", device_key, e.what());
    return std::nullopt;
  }
}

std::vector<HistoryRow> history(const std::string& device_key, std::int64_t limit) {
  std::vector<HistoryRow> rows;
  try {
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement q(conn,
                        std::string("SELECT id, device_key, collected_at, period_from, "
                                    "expected_coins, expected_pesos, counted_coins, note FROM "
                                    "cashbox_ledger ") +
                            (device_key.empty() ? "" : "WHERE device_key=? ") +
                            "ORDER BY collected_at DESC, id DESC LIMIT ?");
    if (device_key.empty()) {
      db::bind_all(q, limit);
    } else {
      db::bind_all(q, device_key, limit);
    }
    while (q.executeStep()) {
      HistoryRow row{q.getColumn("id").getInt64(),
                     q.getColumn("device_key").getString(),
                     q.getColumn("collected_at").getInt64(),
                     q.getColumn("period_from").getInt64(),
                     q.getColumn("expected_coins").getInt64(),
                     q.getColumn("expected_pesos").getInt64(),
                     db::optional_int(q.getColumn("counted_coins")),
                     std::nullopt,
                     q.getColumn("note").getString()};
      if (row.counted_coins) row.variance = *row.counted_coins - row.expected_coins;
      rows.push_back(std::move(row));
    }
  } catch (const std::exception& e) {
    logger()->debug("collection history failed: {}", e.what());
    return {};
  }
  return rows;
}

}  // namespace taluvex::cashbox_ledger
