// Coins into new vouchers. A session's coins are the coin_events rows added since its
// baseline (rows are never deleted, so the count only grows); they buy the combination of
// the operator's active rates with the most minutes, as pending "vend" vouchers that wait up
// to their shelf life for their first connect. One combination prices at most
// MAX_COINS_PER_TX coins, so more coins than that (those that came in as the slot was
// switched off at the cap) make a voucher of their own: every voucher is paid exactly the
// coins it was priced from. Done, the watchdog and the extend fallback all sell this one way,
// and each voucher is named to its buyer (address and MAC) so that a customer whose page
// never showed the code finds it again.
#pragma once

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/access/voucher.hpp"
#include "common/base/json.hpp"

namespace taluvex::portal {

// Every coin the daemon has stored. Throws when the database cannot be read.
std::int64_t coin_event_count();

// Coins the coin daemon has accepted that are not rows yet (a database another service holds
// locked keeps them in its spool meanwhile).
class CoinsUnstored : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The count a purchase starts from or is settled on: coin_event_count() once every coin the
// coin daemon accepted is a row, so that no coin is left to the next purchase. Waits up to
// SETTLE_WAIT while the daemon still holds some; a daemon that cannot be asked holds none in
// memory, so then only a spool file with records in it holds coins back. Throws CoinsUnstored
// when coins are still held, or what coin_event_count() throws.
inline constexpr std::chrono::milliseconds SETTLE_WAIT{5000};
std::int64_t settled_coin_count();

// The count a paying page is shown: the rows and the coins the daemon holds on their way to be
// rows (none when it cannot be asked). Throws when the database cannot be read.
std::int64_t shown_coin_count();

// The terms a customer is shown: minutes, validity_minutes, summary, coins_used,
// coins_forfeited.
nlohmann::ordered_json combo_terms(const voucher::RateCombo& combo);

// The terms of the coins of holder_ip's paying session as Done would sell them (one
// combination per MAX_COINS_PER_TX coins, summed; summaries joined by " + "), with the rates
// the session started with. Throws when the rates cannot be read.
nlohmann::ordered_json preview_terms(std::int64_t coins, const std::string& holder_ip);

// The rates used, largest first, as the voucher row keeps them:
// [{"coins": 10, "minutes": 90, "validity_minutes": 360, "count": 1}, ...].
std::string rate_combo_json(const voucher::RateCombo& combo);

struct Buyer {
  std::string ip;
  std::optional<std::string> mac;
};

struct VendVoucher {
  std::string code;
  std::int64_t coins = 0;  // what it was priced from and is paid
  voucher::RateCombo combo;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;  // the shelf deadline
};

// A new voucher as its buyer is shown it: code, the combination's terms, expires_at.
nlohmann::ordered_json vend_answer(const VendVoucher& v);
// The vouchers as their buyer is shown them, from the one at `from` on.
nlohmann::ordered_json vend_answers(const std::vector<VendVoucher>& vouchers,
                                    std::size_t from = 0);
// The vouchers into an answer: "voucher", the first, and "more_vouchers", the others, when the
// coins made more than one.
void put_vouchers(nlohmann::ordered_json& body, const std::vector<VendVoucher>& vouchers);

// The coins as vouchers of at most MAX_COINS_PER_TX coins each, priced and inserted on conn
// inside the caller's write transaction (BEGIN IMMEDIATE, so no other process mints the same
// code in between), each with its sale under tlx_id (sale_records::identifier_for_sale, read
// before the transaction began; a sale that cannot be booked is logged and the voucher stays).
// Empty, with nothing written, when any of them buys no minutes. Throws when the rates, the
// shelf life, a code or a row cannot be read or written.
std::vector<VendVoucher> insert_vend_vouchers(SQLite::Database& conn, std::int64_t coins,
                                              const Buyer& buyer, std::int64_t now,
                                              const std::optional<std::string>& tlx_id);
// Once the rows are committed: each voucher's log line.
void log_vend_sales(const std::vector<VendVoucher>& vouchers, const std::string& client_ip);

// Sells the coins of the holder's coin session of that kind, priced with the rates it started
// with (the active ones now when its stored row kept none): its vouchers and the removal of
// its stored row in one transaction, `settled` right after the commit (before anything that
// could fail), then the log lines. Empty, with nothing written, when the coins buy no minutes.
// Throws, with nothing written, when the transaction fails.
std::vector<VendVoucher> sell_session_coins(std::int64_t coins, const Buyer& buyer,
                                            const std::string& kind, std::int64_t now,
                                            const std::function<void()>& settled);

// The vouchers bought at an address and not connected yet, newest first (a few at most), with
// the MAC that bought each.
struct UnusedVoucher {
  nlohmann::ordered_json shown;  // code, minutes, validity_minutes, coins, expires_at
  std::string buyer_mac;
};
// Throws when the database cannot be read.
std::vector<UnusedVoucher> unused_vouchers_bought_at(const std::string& ip, std::int64_t now);

}  // namespace taluvex::portal
