#include "common/lan/remote_vendos.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <exception>
#include <variant>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/config/schema.hpp"
#include "common/lan/lan_layout.hpp"

namespace taluvex::remote_vendos {

namespace {

constexpr const char* TABLE = "remote_vendos";
constexpr const char* REFUSALS = "board_refusals";

// Columns added since the first release, in the order an older table receives them.
constexpr std::pair<const char*, const char*> LATER_COLUMNS[] = {
    {"pool_start_octet", "INTEGER"},
    {"pool_end_octet", "INTEGER"},
    {"bw_per_client_down_kbps", "INTEGER"},
    {"bw_per_client_up_kbps", "INTEGER"},
    {"bw_total_down_kbps", "INTEGER"},
    {"bw_total_up_kbps", "INTEGER"},
    {"esp_ip", "TEXT"},
    {"esp_seen_at", "INTEGER"},
    {"centralize_vouchers", "INTEGER NOT NULL DEFAULT 0"},
    {"esp_refused_ip", "TEXT"},
    {"esp_refused_at", "INTEGER"},
    {"esp_mac", "TEXT"},
    {"esp_refused_mac", "TEXT"},
    {"esp_forgotten_at", "INTEGER"},
};

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("common.remote_vendos");
  return l;
}

using settings_store::to_int;

RawValue column_value(const SQLite::Column& c) {
  if (c.isInteger()) return c.getInt64();
  if (c.isFloat()) return c.getDouble();
  if (c.isText()) return c.getString();
  return std::monostate{};
}

std::optional<std::int64_t> int_column(const SQLite::Statement& q, const char* name) {
  return to_int(column_value(q.getColumn(name)));
}

// A column the table may not have yet: the services that read segments may start before the
// one that migrates the table.
std::optional<SQLite::Column> added_column(const SQLite::Statement& q, const char* name) {
  for (int i = 0; i < q.getColumnCount(); ++i) {
    if (std::string_view(q.getColumnName(i)) == name) return q.getColumn(i);
  }
  return std::nullopt;
}

std::optional<std::string> added_text(const SQLite::Statement& q, const char* name) {
  const std::optional<SQLite::Column> c = added_column(q, name);
  if (!c || c->isNull()) return std::nullopt;
  return c->getString();
}

Segment from_row(const SQLite::Statement& q) {
  Segment s;
  s.vlan = q.getColumn("vlan").getInt64();
  s.subnet = q.getColumn("subnet").getString();
  s.created_at = int_column(q, "created_at").value_or(0);
  s.pool_start_octet = int_column(q, "pool_start_octet");
  s.pool_end_octet = int_column(q, "pool_end_octet");
  s.bw_per_client_down_kbps = int_column(q, "bw_per_client_down_kbps");
  s.bw_per_client_up_kbps = int_column(q, "bw_per_client_up_kbps");
  s.bw_total_down_kbps = int_column(q, "bw_total_down_kbps");
  s.bw_total_up_kbps = int_column(q, "bw_total_up_kbps");
  const SQLite::Column esp_ip = q.getColumn("esp_ip");
  if (!esp_ip.isNull()) s.esp_ip = esp_ip.getString();
  s.esp_seen_at = int_column(q, "esp_seen_at");
  s.centralize_vouchers = int_column(q, "centralize_vouchers").value_or(0);
  s.esp_mac = added_text(q, "esp_mac");
  if (const auto forgotten_at = added_column(q, "esp_forgotten_at")) {
    s.esp_forgotten_at = to_int(column_value(*forgotten_at));
  }
  return s;
}

// The text trimmed; absent for none or blank.
std::optional<std::string> trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string text(text::strip(*value));
  if (text.empty()) return std::nullopt;
  return text;
}

// A failed write, called from its handler: logged at error level and replaced by a
// SubVendoError carrying its message, the failure nested.
[[noreturn]] void write_failed(const std::exception& e, const std::string& operation,
                               std::int64_t vlan) {
  logger()->error("remote_vendos.{}({}) failed: {}", operation, vlan, e.what());
  std::throw_with_nested(SubVendoError(e.what()));
}

// One row-update by VLAN: SubVendoError "vlan_not_found" when no row has it.
template <typename... Args>
void update_segment(const char* operation, const std::string& sql, std::int64_t vlan,
                    const Args&... args) {
  int changed = 0;
  try {
    changed = db::exec(sql, args..., vlan);
  } catch (const std::exception& e) {
    write_failed(e, operation, vlan);
  }
  if (changed == 0) throw SubVendoError("vlan_not_found");
}

std::vector<Segment> rows_by_vlan(SQLite::Database& conn) {
  std::vector<Segment> segments;
  SQLite::Statement q(conn, "SELECT * FROM remote_vendos ORDER BY vlan");
  while (q.executeStep()) segments.push_back(from_row(q));
  return segments;
}

ipv4::Network network_for_vlan(std::int64_t vlan) {
  const std::optional<ipv4::Network> net =
      ipv4::parse_network(fmt::format("10.0.{}.0/24", vlan), false);
  if (!net) throw std::invalid_argument(fmt::format("no segment subnet for VLAN {}", vlan));
  return *net;
}

std::int64_t coerce(const std::optional<std::int64_t>& value, std::int64_t fallback,
                    std::int64_t min_v, std::int64_t max_v) {
  return value && *value >= min_v && *value <= max_v ? *value : fallback;
}

std::int64_t coerce_octet(const std::optional<std::int64_t>& value, std::int64_t fallback) {
  return coerce(value, fallback, POOL_MIN_OCTET, POOL_MAX_OCTET);
}

std::int64_t coerce_kbps(const std::optional<std::int64_t>& value, std::int64_t fallback) {
  return coerce(value, fallback, BW_MIN_KBPS, BW_MAX_KBPS);
}

std::int64_t int_default(const RawValue& value) { return to_int(value).value_or(0); }

}  // namespace

// --- registry ---

void init() {
  try {
    // Each statement takes effect by itself: columns added before a failure stay, and the
    // next init adds the rest.
    SQLite::Database conn = db::open_db(false);
    conn.exec(schema::REMOTE_VENDOS_SQL);
    for (const auto& [column, decl] : LATER_COLUMNS) {
      if (db::add_column_if_missing(conn, TABLE, column, decl)) {
        logger()->info("remote_vendos: migrated — added {}.{}", TABLE, column);
      }
    }
  } catch (const std::exception& e) {
    logger()->warn("remote_vendos.init failed: {}", e.what());
  }
}

std::vector<Segment> list_all() {
  try {
    SQLite::Database conn = db::open_db(true);
    return rows_by_vlan(conn);
  } catch (const std::exception& e) {
    logger()->warn("remote_vendos.list_all failed: {}", e.what());
    return {};
  }
}

std::vector<Refusal> read_refusals() {
  SQLite::Database conn = db::open_db(true);
  if (!conn.tableExists(REFUSALS)) return {};
  std::vector<Refusal> refusals;
  SQLite::Statement q(conn,
                      "SELECT vlan, ip, mac, at FROM board_refusals ORDER BY vlan, at DESC, rowid "
                      "DESC");
  while (q.executeStep()) {
    refusals.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getString(),
                        q.getColumn(2).getString(), q.getColumn(3).getInt64()});
  }
  return refusals;
}

std::int64_t unlist_refusals_in(SQLite::Database& conn) {
  if (!conn.tableExists(REFUSALS)) return 0;
  return conn.exec("DELETE FROM board_refusals");
}

std::vector<Segment> read_all() {
  SQLite::Database conn = db::open_db(true);
  if (!conn.tableExists(TABLE)) return {};
  return rows_by_vlan(conn);
}

std::optional<Segment> find(std::int64_t vlan) {
  db::SharedRead q("SELECT * FROM remote_vendos WHERE vlan = ?");
  q->bind(1, vlan);
  if (q->executeStep()) return from_row(*q);
  return std::nullopt;
}

std::optional<Segment> get(std::int64_t vlan) {
  try {
    return find(vlan);
  } catch (const std::exception& e) {
    logger()->warn("remote_vendos.get({}) failed: {}", vlan, e.what());
  }
  return std::nullopt;
}

std::int64_t count() {
  try {
    SQLite::Database conn = db::open_db(true);
    return conn.execAndGet("SELECT COUNT(*) FROM remote_vendos").getInt64();
  } catch (const std::exception&) {
    return 0;
  }
}

std::optional<std::string> get_esp_ip(std::int64_t vlan) {
  try {
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement q =
        db::statement(conn, "SELECT esp_ip FROM remote_vendos WHERE vlan=?", vlan);
    if (q.executeStep() && !q.getColumn(0).isNull()) {
      std::string ip = q.getColumn(0).getString();
      if (!ip.empty()) return ip;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool board_present(const std::optional<std::int64_t>& seen, std::int64_t now) {
  return seen && *seen > now - BOARD_PRESENT_S && *seen < now + BOARD_PRESENT_S;
}

bool still_trying(const Refusal& listed, std::int64_t now) {
  return listed.at > now - BOARD_PRESENT_S && listed.at <= now;
}

bool refusals_full(const std::vector<Refusal>& listed, std::int64_t now) {
  std::size_t trying = 0;
  for (const Refusal& device : listed) trying += still_trying(device, now) ? 1 : 0;
  return trying >= REFUSALS_KEPT;
}

namespace {

std::optional<Segment> row_in(SQLite::Database& conn, std::int64_t vlan) {
  SQLite::Statement q = db::statement(conn, "SELECT * FROM remote_vendos WHERE vlan=?", vlan);
  if (!q.executeStep()) return std::nullopt;
  return from_row(q);
}

bool same_mac(const std::optional<std::string>& recorded, std::string_view mac) {
  return text::lower(trimmed(recorded).value_or("")) == text::lower(mac);
}

// Whether the device is the recorded board. One recorded before MACs were kept is known by
// its address alone until it logs in.
bool is_board(const Segment& row, std::string_view ip, std::string_view mac) {
  const std::optional<std::string> board = trimmed(row.esp_ip);
  return board && *board == ip && (!trimmed(row.esp_mac) || same_mac(row.esp_mac, mac));
}

// The segment's listed devices, in the order they came.
std::vector<Refusal> refusals_of(SQLite::Database& conn, std::int64_t vlan,
                                 std::vector<std::int64_t>& rowids) {
  SQLite::Statement q = db::statement(
      conn, "SELECT rowid, ip, mac, at FROM board_refusals WHERE vlan=? ORDER BY rowid", vlan);
  std::vector<Refusal> listed;
  while (q.executeStep()) {
    rowids.push_back(q.getColumn(0).getInt64());
    listed.push_back(
        {vlan, q.getColumn(1).getString(), q.getColumn(2).getString(), q.getColumn(3).getInt64()});
  }
  return listed;
}

// Lists the device as refused with this try; false when the list has no place for it. Written
// only when it is new to the list, or its try last written is REFUSAL_RESEEN_S old (or ahead of
// a clock set back); a new one takes the place of the device longest silent, and finds none
// while the list is full (refusals_full).
bool list_refusal(SQLite::Database& conn, std::int64_t vlan, std::string_view ip,
                  std::string_view mac, std::int64_t now) {
  SQLite::Statement listed = db::statement(
      conn, "SELECT at FROM board_refusals WHERE vlan=? AND ip=? AND mac=?", vlan, ip, mac);
  if (listed.executeStep()) {
    const std::int64_t at = listed.getColumn(0).getInt64();
    if (at <= now && now - at < REFUSAL_RESEEN_S) return true;
    db::statement(conn, "UPDATE board_refusals SET at=? WHERE vlan=? AND ip=? AND mac=?", now,
                  vlan, ip, mac)
        .exec();
    return true;
  }
  std::vector<std::int64_t> rowids;
  const std::vector<Refusal> kept = refusals_of(conn, vlan, rowids);
  if (kept.size() >= REFUSALS_KEPT) {
    if (refusals_full(kept, now)) return false;
    std::optional<std::size_t> silent;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (still_trying(kept[i], now)) continue;
      if (!silent || kept[i].at < kept[*silent].at) silent = i;
    }
    db::statement(conn, "DELETE FROM board_refusals WHERE rowid=?", rowids[*silent]).exec();
  }
  db::statement(conn, "INSERT INTO board_refusals(vlan, ip, mac, at) VALUES (?, ?, ?, ?)", vlan,
                ip, mac, now)
      .exec();
  return true;
}

}  // namespace

ClaimResult claim_board_in(SQLite::Database& conn, std::int64_t vlan, std::string_view ip,
                           std::string_view mac, std::int64_t now) {
  SQLite::Transaction txn = db::begin_immediate(conn);
  const std::optional<Segment> row = row_in(conn, vlan);
  if (!row) return {};
  const std::optional<std::string> board = trimmed(row->esp_ip);
  const bool first = !board && !row->esp_forgotten_at;
  if (first || is_board(*row, ip, mac)) {
    db::statement(conn, "UPDATE remote_vendos SET esp_ip=?, esp_mac=?, esp_seen_at=? WHERE vlan=?",
                  ip, mac, now, vlan)
        .exec();
    txn.commit();
    return {Claim::recorded, std::nullopt, std::nullopt};
  }
  const bool listed = list_refusal(conn, vlan, ip, mac, now);
  txn.commit();
  if (!board) return {Claim::forgotten, std::nullopt, std::nullopt, listed};
  return {Claim::refused, board, row->esp_seen_at, listed};
}

bool is_board_in(SQLite::Database& conn, std::int64_t vlan, std::string_view ip,
                 std::string_view mac) {
  const std::optional<Segment> row = row_in(conn, vlan);
  return row && is_board(*row, ip, mac);
}

bool sight_board_in(SQLite::Database& conn, std::int64_t vlan, std::string_view ip,
                    std::string_view mac, std::int64_t now) {
  SQLite::Transaction txn = db::begin_immediate(conn);
  const std::optional<Segment> row = row_in(conn, vlan);
  if (!row || !is_board(*row, ip, mac)) return false;
  db::statement(conn, "UPDATE remote_vendos SET esp_seen_at=? WHERE vlan=?", now, vlan).exec();
  txn.commit();
  return true;
}

bool in_pool(const Segment& row, std::string_view ip) {
  const auto [start, end] = pool_for_vlan(row);
  const std::optional<std::uint32_t> address = ipv4::parse_address(text::strip(ip));
  return address && *ipv4::parse_address(start) <= *address &&
         *address <= *ipv4::parse_address(end);
}

BoardChange take_refused_board(std::int64_t vlan, std::string_view ip, std::string_view mac) {
  SQLite::Database conn = db::open_db(false);
  SQLite::Transaction txn = db::begin_immediate(conn);
  const std::optional<Segment> row = row_in(conn, vlan);
  if (!row) return BoardChange::no_segment;
  SQLite::Statement refusal = db::statement(
      conn, "SELECT rowid, mac, at FROM board_refusals WHERE vlan=? AND ip=? AND lower(mac)=?",
      vlan, ip, text::lower(mac));
  if (!refusal.executeStep()) return BoardChange::changed;
  const std::int64_t listed = refusal.getColumn(0).getInt64();
  const std::string listed_mac = refusal.getColumn(1).getString();
  const std::int64_t tried_at = refusal.getColumn(2).getInt64();
  const std::optional<std::string> board = trimmed(row->esp_ip);
  if (board && !in_pool(*row, *board) && in_pool(*row, ip)) return BoardChange::in_pool;
  db::statement(conn,
                "UPDATE remote_vendos SET esp_ip=?, esp_mac=?, esp_seen_at=?, "
                "esp_forgotten_at=NULL WHERE vlan=?",
                ip, listed_mac, tried_at, vlan)
      .exec();
  db::statement(conn, "DELETE FROM board_refusals WHERE rowid=?", listed).exec();
  txn.commit();
  return BoardChange::done;
}

BoardChange forget_board(std::int64_t vlan, std::string_view ip, std::string_view mac,
                         std::int64_t now) {
  SQLite::Database conn = db::open_db(false);
  SQLite::Transaction txn = db::begin_immediate(conn);
  const std::optional<Segment> row = row_in(conn, vlan);
  if (!row) return BoardChange::no_segment;
  if (trimmed(row->esp_ip) != ip || !same_mac(row->esp_mac, mac)) return BoardChange::changed;
  db::statement(conn,
                "UPDATE remote_vendos SET esp_ip=NULL, esp_mac=NULL, esp_seen_at=NULL, "
                "esp_forgotten_at=? WHERE vlan=?",
                now, vlan)
      .exec();
  txn.commit();
  return BoardChange::done;
}

// Asked for every command of a board: the read runs on the thread's kept connection.
bool centralize_vouchers(std::int64_t vlan) {
  try {
    db::SharedRead q("SELECT centralize_vouchers FROM remote_vendos WHERE vlan=?");
    q->bind(1, vlan);
    return q->executeStep() && to_int(column_value(q->getColumn(0))).value_or(0) != 0;
  } catch (const std::exception&) {
    return false;
  }
}

void set_centralize_vouchers(std::int64_t vlan, bool on) {
  int changed = 0;
  try {
    changed = db::exec("UPDATE remote_vendos SET centralize_vouchers=? WHERE vlan=?", on, vlan);
  } catch (const std::exception& e) {
    logger()->warn("set_centralize_vouchers({},{}) failed: {}", vlan, text::py_bool(on), e.what());
    std::throw_with_nested(SubVendoError("db_error"));
  }
  if (changed == 0) throw SubVendoError("not_found");
}

void set_pool(std::int64_t vlan, std::optional<std::int64_t> start_octet,
              std::optional<std::int64_t> end_octet) {
  update_segment("set_pool",
                 "UPDATE remote_vendos SET pool_start_octet = ?, pool_end_octet = ? WHERE vlan = ?",
                 vlan, start_octet, end_octet);
}

void set_bandwidth(std::int64_t vlan, std::optional<std::int64_t> per_client_down,
                   std::optional<std::int64_t> per_client_up,
                   std::optional<std::int64_t> total_down, std::optional<std::int64_t> total_up) {
  update_segment("set_bandwidth",
                 "UPDATE remote_vendos SET bw_per_client_down_kbps = ?, bw_per_client_up_kbps = ?, "
                 "bw_total_down_kbps = ?, bw_total_up_kbps = ? WHERE vlan = ?",
                 vlan, per_client_down, per_client_up, total_down, total_up);
}

void insert_row(std::int64_t vlan) {
  try {
    db::exec("INSERT INTO remote_vendos(vlan, subnet, created_at) VALUES (?, ?, ?)", vlan,
             subnet_for_vlan(vlan), clock::now_unix());
  } catch (const SQLite::Exception& e) {
    if (db::is_unique_violation(e)) std::throw_with_nested(SubVendoError("vlan_taken"));
    write_failed(e, "_insert_row", vlan);
  } catch (const std::exception& e) {
    write_failed(e, "_insert_row", vlan);
  }
}

bool delete_row(std::int64_t vlan) {
  try {
    SQLite::Database conn = db::open_db(false);
    SQLite::Transaction txn(conn);
    db::statement(conn, "DELETE FROM board_refusals WHERE vlan = ?", vlan).exec();
    const bool deleted =
        db::statement(conn, "DELETE FROM remote_vendos WHERE vlan = ?", vlan).exec() > 0;
    txn.commit();
    return deleted;
  } catch (const std::exception& e) {
    logger()->error("remote_vendos._delete_row({}) failed: {}", vlan, e.what());
    return false;
  }
}

// --- addressing ---

std::int64_t validate_vlan(const RawValue& vlan) {
  const std::optional<std::int64_t> v = to_int(vlan);
  if (!v) throw SubVendoError("vlan_not_int");
  if (*v < MIN_SUB_VLAN || *v > MAX_SUB_VLAN) throw SubVendoError("vlan_out_of_range");
  return *v;
}

std::string subnet_for_vlan(std::int64_t vlan) { return network_for_vlan(vlan).to_string(); }

std::string gateway_for_vlan(std::int64_t vlan) {
  return ipv4::format(network_for_vlan(vlan).address + 1);
}

std::string vlan_iface(std::int64_t vlan) { return fmt::format("{}.{}", TRUNK_IFACE, vlan); }

std::string profile_name(std::int64_t vlan) { return fmt::format("{}{}", PROFILE_PREFIX, vlan); }

std::int64_t vendo_index_for_vlan(std::int64_t vlan) { return vlan - VLAN_BASE; }

std::optional<std::int64_t> vlan_for_ip(std::string_view ip,
                                        const std::optional<ipv4::Network>& primary_lan) {
  const std::optional<std::uint32_t> address = ipv4::parse_address(text::strip(ip));
  if (!address || (*address >> 16) != 0x0A00u) return std::nullopt;
  const std::int64_t third = (*address >> 8) & 0xFFu;
  if (third < MIN_SUB_VLAN || third > MAX_SUB_VLAN) return std::nullopt;
  // The primary LAN may itself be one of the 10.0.x.0/24 a segment would use; its clients
  // must not be taken for segment clients (other shaping class, other grant namespace).
  const ipv4::Network primary = primary_lan ? *primary_lan : lan_layout::network();
  if (primary.contains(*address)) return std::nullopt;
  return third;
}

bool is_segment_host(std::int64_t vlan, std::string_view ip) {
  const std::optional<std::uint32_t> address = ipv4::parse_address(ip);
  if (!address || vlan < 0 || vlan > 255) return false;
  const std::uint32_t host = *address & 0xFFu;
  return network_for_vlan(vlan).contains(*address) && host != 0 && host != 1 && host != 255;
}

std::pair<std::string, std::string> pool_for_vlan(std::int64_t vlan) {
  network_for_vlan(vlan);  // an unusable VLAN fails before the read
  Segment row = get(vlan).value_or(Segment{});
  row.vlan = vlan;
  return pool_for_vlan(row);
}

std::pair<std::string, std::string> pool_for_vlan(const Segment& row) {
  const std::uint32_t base = network_for_vlan(row.vlan).address;
  const auto start =
      static_cast<std::uint32_t>(coerce_octet(row.pool_start_octet, POOL_FIRST_OCTET));
  const auto end = static_cast<std::uint32_t>(coerce_octet(row.pool_end_octet, POOL_LAST_OCTET));
  return {ipv4::format(base + start), ipv4::format(base + end)};
}

Caps bandwidth_for_vlan(std::optional<std::int64_t> vlan, const CapDefaults& defaults) {
  if (!vlan) {
    return {int_default(defaults.per_client_down_kbps), int_default(defaults.per_client_up_kbps),
            int_default(defaults.total_down_kbps), int_default(defaults.total_up_kbps)};
  }
  return bandwidth_for_vlan(get(*vlan).value_or(Segment{}), defaults);
}

Caps bandwidth_for_vlan(const Segment& row, const CapDefaults& defaults) {
  const Caps base = bandwidth_for_vlan(std::nullopt, defaults);
  return {coerce_kbps(row.bw_per_client_down_kbps, base.per_client_down_kbps),
          coerce_kbps(row.bw_per_client_up_kbps, base.per_client_up_kbps),
          coerce_kbps(row.bw_total_down_kbps, base.total_down_kbps),
          coerce_kbps(row.bw_total_up_kbps, base.total_up_kbps)};
}

}  // namespace taluvex::remote_vendos
