#include "portal/connect.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>

#include "common/access/abuse.hpp"
#include "common/access/guest_grants.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/records/sale_records.hpp"
#include "portal/abuse_use.hpp"
#include "portal/activation.hpp"
#include "portal/portal.hpp"
#include "portal/shaping.hpp"

namespace taluvex::portal::connect {

namespace {

// The primary LAN's grants are kept under this VLAN.
constexpr std::int64_t PRIMARY_LAN_VLAN = 10;

struct VoucherRow {
  std::string code;
  std::string mac;
  std::int64_t minutes_total = 0;
  std::int64_t minutes_used = 0;
  std::int64_t validity_minutes = 0;
  std::string status;
  std::optional<std::int64_t> first_used_at;
  std::int64_t expires_at = 0;
  std::string source;
  std::int64_t paid_pesos = 0;
};

// Trimmed (the whole Unicode white-space set) and upper-cased in ASCII: a non-ASCII letter
// matches no code either way.
std::string normalized_code(const std::string& body) {
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) throw std::invalid_argument("the body is not a JSON object");
  const auto code = parsed.find("code");
  if (code == parsed.end()) return "";
  if (!code->is_string()) throw std::invalid_argument("code is not a string");
  return text::upper(text::strip(code->get<std::string>()));
}

std::optional<VoucherRow> read_voucher(SQLite::Database& conn, const std::string& code) {
  SQLite::Statement q(conn,
                      "SELECT code, mac, minutes_total, minutes_used, validity_minutes, status, "
                      "created_at, first_used_at, expires_at, source, paid_pesos FROM vouchers "
                      "WHERE code = ?");
  q.bind(1, code);
  if (!q.executeStep()) return std::nullopt;
  return VoucherRow{q.getColumn("code").getString(),
                    q.getColumn("mac").getString(),
                    q.getColumn("minutes_total").getInt64(),
                    q.getColumn("minutes_used").getInt64(),
                    q.getColumn("validity_minutes").getInt64(),
                    q.getColumn("status").getString(),
                    db::optional_int(q.getColumn("first_used_at")),
                    q.getColumn("expires_at").getInt64(),
                    q.getColumn("source").getString(),
                    q.getColumn("paid_pesos").getInt64()};
}

std::optional<JsonAnswer> refusal(const VoucherRow& row, const std::string& mac, std::int64_t now) {
  if (row.status == "expired" || row.status == "revoked") {
    return error_answer(403, "voucher is " + row.status);
  }
  if (row.status == "active" && !row.mac.empty() && row.mac != mac) {
    return error_answer(409, "voucher is already in use on another device");
  }
  if (row.minutes_total - row.minutes_used <= 0 || row.expires_at - now <= 0) {
    return error_answer(403, "voucher has expired");
  }
  return std::nullopt;
}

std::optional<JsonAnswer> authorize(const std::string& mac, const char* failure_line) {
  try {
    nft::add_authorized_mac(mac, PRESENCE_WINDOW_SECS);
    return std::nullopt;
  } catch (const nft::NftError& e) {
    logger()->error(fmt::runtime(failure_line), mac, e.what());
    return JsonAnswer{
        500, {{"ok", false}, {"error", "could not authorize device"}, {"detail", e.what()}}};
  }
}

// Writes only the row as it was read: one revoked by the operator, or taken by another device,
// while the firewall and the shaper ran misses, and nothing is written.
bool activate_row(SQLite::Database& conn, const VoucherRow& row, const std::string& mac,
                  const std::string& ip, std::int64_t now, std::int64_t expires_at) {
  SQLite::Transaction txn = db::begin_immediate(conn);
  const bool active = row.status == "active";
  SQLite::Statement update(
      conn, std::string("UPDATE vouchers SET status='active', manual_pause=0, mac=?, client_ip=?, "
                        "first_used_at=COALESCE(first_used_at, ?), last_seen_at=?, expires_at=? "
                        "WHERE code=? AND status=?") +
                (active ? " AND mac=?" : ""));
  db::bind_all(update, mac, ip, now, now, expires_at, row.code, row.status);
  if (active) update.bind(8, row.mac);
  if (update.exec() == 0) return false;
  pause_other_sessions_in(conn, mac, row.code, std::nullopt, now);
  txn.commit();
  return true;
}

JsonAnswer connected(const VoucherRow& row, const std::string& mac, const std::string& ip,
                     std::int64_t now, std::int64_t expires_at) {
  logger()->info(
      "voucher {} \u2192 MAC {} authorized (presence window {}s, client_ip={}, {}min "
      "remaining)",
      row.code, mac, PRESENCE_WINDOW_SECS, ip,
      std::max<std::int64_t>(row.minutes_total - row.minutes_used, 0));
  if (!row.first_used_at && row.source == "custom") {
    sale_records::append({.code = row.code,
                          .paid_pesos = row.paid_pesos,
                          .minutes = row.minutes_total,
                          .kind = "custom",
                          .ts_unix = now});
    logger()->info("custom voucher {} sale recorded on first connect (\u20b1{})", row.code,
                   row.paid_pesos);
  }
  return {200,
          {{"ok", true},
           {"mac", mac},
           {"timeout_seconds", PRESENCE_WINDOW_SECS},
           {"voucher",
            {{"code", row.code},
             {"minutes_total", row.minutes_total},
             {"minutes_used", row.minutes_used},
             {"validity_minutes", row.validity_minutes},
             {"expires_at", expires_at}}}}};
}

// The checks, the firewall, the shaping and the write; when the write misses, once more with
// the row as it is now. A try that fails after an earlier one authorized the MAC takes the
// MAC out again, unless the device holds another session.
JsonAnswer connect_voucher(SQLite::Database& conn, VoucherRow row, const std::string& mac,
                           const std::string& ip) {
  const std::int64_t now = clock::now_unix();
  for (int attempt = 1;; ++attempt) {
    const auto fail = [&](JsonAnswer answer) {
      if (attempt > 1) withdraw_device(mac, ip);
      return answer;
    };
    if (std::optional<JsonAnswer> refused_now = refusal(row, mac, now)) return fail(*refused_now);
    const std::int64_t expires_at =
        row.first_used_at ? row.expires_at : now + row.validity_minutes * 60;
    if (std::optional<JsonAnswer> failed = authorize(mac, "nft add failed for {}: {}")) {
      return fail(*failed);
    }
    apply_shaping(ip);
    if (activate_row(conn, row, mac, ip, now, expires_at)) {
      return connected(row, mac, ip, now, expires_at);
    }
    std::optional<VoucherRow> current = read_voucher(conn, row.code);
    if (!current) return fail(error_answer(404, "voucher not found"));
    if (attempt == 2) {
      logger()->error("voucher connect failed: voucher {} changed under two tries to connect {}",
                      row.code, mac);
      return fail(error_answer(500, "internal error"));
    }
    row = std::move(*current);
  }
}

nlohmann::ordered_json grant_terms(const guest_grants::Grant& g) {
  const bool dated = g.expires_at && *g.expires_at != 0 && g.created_at != 0;
  nlohmann::ordered_json expires_at = nullptr;
  if (g.expires_at) expires_at = *g.expires_at;
  return {{"code", g.name},
          {"minutes_total", g.limit_uptime_s > 0 ? g.limit_uptime_s / 60 : 0},
          {"minutes_used", text::floor_div(g.used_s, 60)},
          {"validity_minutes",
           dated ? std::max<std::int64_t>(*g.expires_at - g.created_at, 0) / 60 : 0},
          {"expires_at", expires_at}};
}

JsonAnswer connect_grant(const std::string& code, const std::string& mac, const std::string& ip) {
  const std::int64_t vlan = remote_vendos::vlan_for_ip(ip).value_or(PRIMARY_LAN_VLAN);
  const std::optional<guest_grants::Grant> grant =
      guest_grants::activate_grant(vlan, code, mac, ip);
  if (!grant) return error_answer(404, "voucher not found");
  pause_other_sessions(mac, "", grant->id);
  if (std::optional<JsonAnswer> failed = authorize(mac, "nft add (grant) failed for {}: {}")) {
    return *failed;
  }
  apply_shaping(ip);
  logger()->info(
      "grant {} (vlan {}) \u2192 MAC {} authorized (ESP-issued, presence {}s, client_ip={})", code,
      vlan, mac, PRESENCE_WINDOW_SECS, ip);
  return {200,
          {{"ok", true},
           {"mac", mac},
           {"timeout_seconds", PRESENCE_WINDOW_SECS},
           {"voucher", grant_terms(*grant)}}};
}

JsonAnswer connect_code(const std::string& code, const std::string& mac, const std::string& ip,
                        bool central_ok) {
  SQLite::Database conn = db::open_db();
  std::optional<VoucherRow> row;
  if (central_ok) {
    row = read_voucher(conn, code);
  } else {
    logger()->info(
        "voucher_connect: skipping central pool \u2014 client {} on non-centralized sub-vendo "
        "VLAN {}",
        ip, remote_vendos::vlan_for_ip(ip).value_or(0));
  }
  if (!row) return connect_grant(code, mac, ip);
  return connect_voucher(conn, std::move(*row), mac, ip);
}

}  // namespace

JsonAnswer voucher_connect(const std::string& body, Client& client) {
  const std::string code = normalized_code(body);
  if (code.empty()) return error_answer(400, "voucher code required");
  if (!client.has_address()) return error_answer(400, "could not determine client IP");
  const std::string& ip = client.ip();
  const std::optional<std::string> mac = client.mac();
  if (!mac) {
    logger()->warn("could not resolve MAC for client IP {}", ip);
    return error_answer(400, "could not determine your device's MAC \u2014 refresh and try again");
  }
  // Codes are guessed per device, apart from the coin slot's empty attempts.
  const std::string key = "code:" + abuse::throttle_key(ip, mac).value_or("");
  if (std::optional<JsonAnswer> locked = lock_answer(key, ip, "Too many wrong codes")) {
    return *locked;
  }
  const bool central_ok = can_use_central_pool(ip);
  JsonAnswer answer;
  try {
    answer = connect_code(code, *mac, ip, central_ok);
  } catch (const std::exception& e) {
    logger()->error("voucher connect failed: {}", e.what());
    answer = error_answer(500, "internal error");
  }
  if (answer.status == 403 || answer.status == 404) {
    abuse::record_attempt(key, CODE_MAX_ATTEMPTS, CODE_LOCK_MINUTES, CODE_DECAY_MINUTES,
                          CODE_MAX_LOCK_MINUTES);
  }
  return answer;
}

void add_routes(web::App& app) {
  app.post("/api/voucher/connect", [](const httplib::Request& req, httplib::Response& res) {
    Client client = web::client_of(req);
    web::send(res, voucher_connect(req.body, client));
  });
}

}  // namespace taluvex::portal::connect
