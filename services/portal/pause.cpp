#include "portal/pause.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <string_view>

#include "common/access/guest_grants.hpp"
#include "common/access/voucher_life.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/fmt.hpp"
#include "common/base/mac.hpp"
#include "common/firewall/conntrack.hpp"
#include "common/firewall/nft.hpp"
#include "portal/activation.hpp"
#include "portal/http.hpp"
#include "portal/portal.hpp"
#include "portal/shaping.hpp"

namespace taluvex::portal::pause {

namespace {

// Pause lines waiting to be written; beyond, the newest are dropped and counted.
constexpr std::size_t PAUSE_LOG_QUEUE = 256;

// Whether the Pause would change a session of the device: an active voucher or grant to pause,
// or one a disconnect paused, which it would hold. Each part asks as the write it stands for
// does. Throws when the database cannot be read.
bool has_something_to_pause(const std::string& mac) {
  db::SharedRead q(
      "SELECT 1 FROM vouchers WHERE mac = ?1 AND status = 'active' "
      "UNION ALL SELECT 1 FROM vouchers WHERE lower(mac) = ?1 AND status = 'paused' AND "
      "manual_pause = 0 "
      "UNION ALL SELECT 1 FROM guest_grants WHERE lower(mac) = ?2 AND (status = 'active' OR "
      "(status = 'paused' AND manual_pause = 0)) LIMIT 1");
  db::bind_all(*q, mac, mac::folded(mac));
  return q->executeStep();
}

// A Pause with nothing to pause is what a page or a loop that asks again sends: it is answered
// from that one read, without the renewals' lock or a command. A read that fails tells nothing,
// so the Pause runs in full then.
bool nothing_to_pause(const std::string& mac) {
  try {
    return !has_something_to_pause(mac);
  } catch (const std::exception& e) {
    logger()->warn("pause of {}: its sessions could not be read ({}); pausing in full", mac,
                   e.what());
    return false;
  }
}

struct Paused {
  std::int64_t vouchers = 0;
  nlohmann::ordered_json summary = nullptr;  // the active voucher last seen, before the update
};

Paused pause_vouchers(const std::string& mac) {
  Paused paused;
  SQLite::Database conn = db::open_db();
  SQLite::Transaction txn = db::begin_immediate(conn);
  SQLite::Statement q(conn,
                      "SELECT code, minutes_used, minutes_total, expires_at FROM vouchers WHERE "
                      "mac = ? AND status = 'active' ORDER BY last_seen_at DESC LIMIT 1");
  q.bind(1, mac);
  if (q.executeStep()) {
    const std::int64_t used = q.getColumn(1).getInt64();
    const std::int64_t total = q.getColumn(2).getInt64();
    paused.summary = {{"code", q.getColumn(0).getString()},
                      {"minutes_used", used},
                      {"minutes_total", total},
                      {"minutes_remaining", std::max<std::int64_t>(total - used, 0)},
                      {"expires_at", q.getColumn(3).isNull()
                                         ? nlohmann::ordered_json(nullptr)
                                         : nlohmann::ordered_json(q.getColumn(3).getInt64())}};
  }
  const std::int64_t now = clock::now_unix();
  paused.vouchers = voucher_life::pause_by_customer(conn, mac, now);
  // The customer asked to be offline: no session of the device that a disconnect (or another
  // code) paused may come back by MAC auto-reconnect either.
  voucher_life::hold_paused(conn, mac);
  guest_grants::hold_paused_grants_in(conn, mac, now);
  txn.commit();
  return paused;
}

}  // namespace

JsonAnswer voucher_logout(Client& client, log::AsyncLogger& lines) {
  if (!client.has_address()) return error_answer(400, "could not determine client IP");
  const std::optional<std::string>& found = client.mac();
  if (!found || found->empty()) return error_answer(400, "could not determine your device's MAC");
  const std::string& mac = *found;
  const std::string& ip = client.ip();
  const DeviceLock device(mac);
  if (!device.held()) return device_busy();
  // A Pause that changed nothing goes through its address's spell; one that went through is
  // written whatever the address asked before.
  const auto answer = [&](const Paused& paused, bool went_through) -> JsonAnswer {
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), "logout: MAC {} (client_ip={}, {} voucher(s) paused)",
                   mac, ip, paused.vouchers);
    const std::string_view text(line.data(), line.size());
    if (went_through) {
      logger()->info(text);
    } else {
      lines.info(ip, text);
    }
    return {200,
            {{"ok", true}, {"vouchers_paused", paused.vouchers}, {"voucher", paused.summary}}};
  };
  if (nothing_to_pause(mac)) return answer(Paused{}, false);

  // From the removal until the pause is written, no renewal of the session daemon reads the
  // device as active and puts it back.
  const nft::RenewalHold renewals;
  if (!renewals.held()) {
    logger()->warn("pause of {} without the renewals' lock: {}", mac, renewals.error());
  }
  // Off the internet first: a database failure below must not leave the device online.
  try {
    nft::remove_authorized_mac(mac);
    conntrack::end_device_connections({{mac, ip}}, "paused by the customer");
  } catch (const nft::NftError& e) {
    logger()->warn("nft delete failed for {}: {}", mac, e.what());
  }
  remove_shaping(ip);

  Paused paused;
  try {
    paused = pause_vouchers(mac);
  } catch (const std::exception& e) {
    logger()->error("logout DB update failed: {}", e.what());
    return error_answer(500, "internal error");
  }
  if (paused.vouchers == 0) {
    try {
      if (guest_grants::manual_pause_grant(mac) > 0) {
        logger()->info("logout: grant paused (manual) for MAC {}", mac);
      }
    } catch (const std::exception& e) {
      logger()->warn("logout grant-pause failed for {}: {}", mac, e.what());
    }
  }
  return answer(paused, true);
}

void add_route(web::App& app) {
  // A device's Pauses with nothing to pause come as fast as its page or a loop sends them:
  // their lines go through the per-client spell, so that one device cannot fill the journal.
  auto lines = std::make_shared<log::AsyncLogger>("taluvex-portal.pause", PAUSE_LOG_QUEUE);
  app.post("/api/voucher/logout", [lines](web::Request& req) {
    Client client = http::client_of(req);
    return web::json(voucher_logout(client, *lines));
  });
}

}  // namespace taluvex::portal::pause
