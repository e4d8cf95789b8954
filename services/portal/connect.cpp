#include "portal/connect.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>

#include "common/access/abuse.hpp"
#include "common/access/guest_grants.hpp"
#include "common/access/voucher_life.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/json.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/records/sale_records.hpp"
#include "portal/abuse_use.hpp"
#include "portal/activation.hpp"
#include "portal/holding.hpp"
#include "portal/http.hpp"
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
// matches no code either way. None for a body that is not a JSON object or whose code is not
// a string.
std::optional<std::string> normalized_code(const std::string& body) {
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  const auto code = parsed.find("code");
  if (code == parsed.end()) return "";
  if (!code->is_string()) return std::nullopt;
  return text::upper(text::strip(code->get<std::string>()));
}

// A code that could not be checked (the guess could not be counted; the voucher, the grant or
// the segment could not be read) is neither right nor wrong: the device is asked to try again,
// and no guess is counted.
JsonAnswer unchecked() { return error_answer(503, "could not check the code \u2014 try again"); }

JsonAnswer unchecked(const std::exception& e) {
  logger()->warn("voucher connect: the code could not be checked: {}", e.what());
  return unchecked();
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

using voucher_life::Terms;

// The voucher's connect, the pause of the device's other sessions and a custom voucher's sale
// commit together; none when the row changed since it was read.
std::optional<Terms> activate_row(SQLite::Database& conn, const VoucherRow& row,
                                  const std::string& mac, const std::string& ip, std::int64_t now,
                                  const std::optional<std::string>& tlx_id) {
  SQLite::Transaction txn = db::begin_immediate(conn);
  const bool first = !row.first_used_at;
  const std::optional<Terms> terms = voucher_life::connect(
      conn,
      {row.code, row.status, row.mac, row.first_used_at, row.expires_at, row.validity_minutes}, mac,
      ip, now);
  if (!terms) return std::nullopt;
  pause_other_sessions_in(conn, mac, row.code, std::nullopt, now);
  // A custom voucher is sold when it is first used: its sale is booked with that use, less
  // what the operator's extensions before it booked already.
  if (first && row.source == "custom") {
    if (const std::optional<sale_records::Sale> booked = sale_records::append_rest_with_purchase(
            conn,
            {.code = row.code,
             .paid_pesos = row.paid_pesos,
             .minutes = row.minutes_total,
             .kind = "custom",
             .ts_unix = now},
            tlx_id)) {
      logger()->info("custom voucher {} sale recorded on first connect (\u20b1{})", row.code,
                     booked->paid_pesos);
    }
  }
  txn.commit();
  return terms;
}

JsonAnswer connected(const VoucherRow& row, const Terms& terms, const std::string& mac,
                     const std::string& ip) {
  logger()->info(
      "voucher {} \u2192 MAC {} authorized (presence window {}s, client_ip={}, {}min "
      "remaining)",
      row.code, mac, PRESENCE_WINDOW_SECS, ip,
      std::max<std::int64_t>(terms.minutes_total - terms.minutes_used, 0));
  return {200,
          {{"ok", true},
           {"mac", mac},
           {"timeout_seconds", PRESENCE_WINDOW_SECS},
           {"voucher",
            {{"code", row.code},
             {"minutes_total", terms.minutes_total},
             {"minutes_used", terms.minutes_used},
             {"validity_minutes", terms.validity_minutes},
             {"expires_at", terms.expires_at}}}}};
}

// The checks, the firewall, the shaping and the write; when the write misses, once more with
// the row as it is now. A try that fails after an earlier one authorized the MAC, a shaping
// that leaves no mark, or a write that fails, takes the MAC out again, unless the device holds
// another session.
JsonAnswer connect_voucher(SQLite::Database& conn, VoucherRow row, const std::string& mac,
                           const std::string& ip) {
  const std::int64_t now = clock::now_unix();
  // Read before any write lock: a first use of a custom voucher books its sale.
  const std::optional<std::string> tlx_id =
      !row.first_used_at && row.source == "custom" ? sale_records::identifier_for_sale()
                                                   : std::nullopt;
  for (int attempt = 1;; ++attempt) {
    const auto fail = [&](JsonAnswer answer) {
      if (attempt > 1) withdraw_device(mac, ip);
      return answer;
    };
    if (std::optional<JsonAnswer> refused_now = refusal(row, mac, now)) return fail(*refused_now);
    if (std::optional<JsonAnswer> failed = authorize(mac, "nft add failed for {}: {}")) {
      return fail(*failed);
    }
    if (!shaped_with_mark(mac, ip)) return error_answer(500, "could not authorize device");
    std::optional<Terms> terms;
    try {
      terms = activate_row(conn, row, mac, ip, now, tlx_id);
    } catch (const std::exception&) {
      withdraw_device(mac, ip);
      throw;
    }
    if (terms) {
      release_other_addresses(mac, ip);
      return connected(row, *terms, mac, ip);
    }
    std::optional<VoucherRow> current;
    try {
      current = read_voucher(conn, row.code);
    } catch (const std::exception& e) {
      withdraw_device(mac, ip);
      return unchecked(e);
    }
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

// The grant is found first, the MAC authorized, and only then the grant turns active (with
// the device's other sessions paused, in one transaction): the session daemon pauses an active
// grant whose MAC is outside the authorized set.
JsonAnswer connect_grant(const std::string& code, const std::string& mac, const std::string& ip) {
  const std::int64_t vlan = remote_vendos::vlan_for_ip(ip).value_or(PRIMARY_LAN_VLAN);
  try {
    if (!guest_grants::activatable_grant(vlan, code, mac)) {
      return error_answer(404, "voucher not found");
    }
  } catch (const std::exception& e) {
    return unchecked(e);
  }
  if (std::optional<JsonAnswer> failed = authorize(mac, "nft add (grant) failed for {}: {}")) {
    return *failed;
  }
  if (!shaped_with_mark(mac, ip)) return error_answer(500, "could not authorize device");
  std::optional<guest_grants::Grant> grant;
  if (!activated_or_withdrawn(mac, ip, [&] {
        grant = activate_grant_of_device(vlan, code, mac, ip);
        return grant.has_value();
      })) {
    return error_answer(404, "voucher not found");
  }
  release_other_addresses(mac, ip);
  logger()->info(
      "grant {} (vlan {}) \u2192 MAC {} authorized (ESP-issued, presence {}s, client_ip={})", code,
      vlan, mac, PRESENCE_WINDOW_SECS, ip);
  return {200,
          {{"ok", true},
           {"mac", mac},
           {"timeout_seconds", PRESENCE_WINDOW_SECS},
           {"voucher", grant_terms(*grant)}}};
}

JsonAnswer connect_code(const std::string& code, const std::string& mac, const std::string& ip) {
  std::optional<VoucherRow> row;
  std::optional<SQLite::Database> conn;
  try {
    const std::optional<bool> central_ok = read_can_use_central_pool(ip);
    if (!central_ok) throw std::runtime_error("the segment registry could not be read");
    conn.emplace(db::open_db());
    if (*central_ok) {
      row = read_voucher(*conn, code);
    } else {
      logger()->info(
          "voucher_connect: skipping central pool \u2014 client {} on non-centralized sub-vendo "
          "VLAN {}",
          ip, remote_vendos::vlan_for_ip(ip).value_or(0));
    }
  } catch (const std::exception& e) {
    return unchecked(e);
  }
  if (!row) return connect_grant(code, mac, ip);
  return connect_voucher(*conn, std::move(*row), mac, ip);
}

// A guess is a code that names nothing usable: unknown, expired, revoked, used up, or active on
// another device. A code that connected, or could not be checked or authorized, is none.
bool is_guess(const JsonAnswer& answer) {
  return answer.status == 403 || answer.status == 404 || answer.status == 409;
}

}  // namespace

JsonAnswer voucher_connect(const std::string& body, Client& client) {
  const std::optional<std::string> code = normalized_code(body);
  if (!code) {
    logger()->debug("voucher connect: unreadable body from {}", client.ip());
    return error_answer(400, "bad_request");
  }
  if (code->empty()) return error_answer(400, "voucher code required");
  if (!client.has_address()) return error_answer(400, "could not determine client IP");
  const std::string& ip = client.ip();
  const std::optional<std::string> mac = client.mac();
  if (!mac) {
    logger()->warn("could not resolve MAC for client IP {}", ip);
    return error_answer(400, "could not determine your device's MAC \u2014 refresh and try again");
  }
  const DeviceLock device(*mac);
  if (!device.held()) return device_busy();
  // Codes are guessed per device, apart from the coin slot's empty attempts. The guess counts
  // before the lookup, so that the lock stops a device's guesses at the allowance.
  const std::string key = "code:" + abuse::throttle_key(ip, mac).value_or("");
  if (std::optional<JsonAnswer> locked = lock_answer(key, ip, "Too many wrong codes")) {
    return *locked;
  }
  const std::optional<abuse::PendingAttempt> guess = abuse::count_attempt(
      key, CODE_MAX_ATTEMPTS, CODE_LOCK_MINUTES, CODE_DECAY_MINUTES, CODE_MAX_LOCK_MINUTES);
  if (!guess) return unchecked();
  JsonAnswer answer;
  try {
    answer = connect_code(*code, *mac, ip);
  } catch (const std::exception& e) {
    logger()->error("voucher connect failed: {}", e.what());
    answer = error_answer(500, "internal error");
  }
  abuse::settle_attempt(*guess, is_guess(answer));
  return answer;
}

void add_routes(web::App& app) {
  app.post("/api/voucher/connect", [](web::Request& req) {
    Client client = http::client_of(req);
    return web::json(voucher_connect(req.body, client));
  });
}

}  // namespace taluvex::portal::connect
