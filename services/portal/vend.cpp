/*
 * Turns counted coins into priced vouchers and into the JSON that shows them. Counts come from the
 * coin_events rows, together with what the coin daemon says it has not stored yet: a settled count
 * waits for those coins, a shown count adds them. An amount above the per-transaction maximum is
 * split into parts, and each part is priced and sold as its own voucher. Selling a session's coins
 * writes the vouchers, their sale records and the removal of the stored session in one
 * transaction, then tells the caller and logs.
 */
#include "portal/vend.hpp"

#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/access/coin_link.hpp"
#include "common/access/voucher_life.hpp"
#include "common/base/db.hpp"
#include "common/base/json_text.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"
#include "common/records/sale_records.hpp"
#include "portal/coin_slot.hpp"
#include "portal/portal.hpp"
#include "portal/rates.hpp"
#include "portal/stored_sessions.hpp"

namespace taluvex::portal {

namespace {

// The most unused vouchers returned for one address, however many it holds.
constexpr std::size_t UNUSED_SHOWN = 5;

// The row's deadline comes from it: a setting nobody could read mints no voucher on a guess.
std::int64_t shelf_minutes() {
  const std::optional<std::int64_t> shelf =
      settings_store::read_integer("vend_voucher_shelf_life_minutes");
  // insert_priced calls this before its first insert, so the throw leaves no voucher of the sale
  // behind.
  if (!shelf) throw std::runtime_error("the voucher shelf life could not be read");
  return *shelf;
}

}  // namespace

std::int64_t coin_event_count() {
  db::SharedRead q("SELECT COUNT(*) FROM coin_events");
  // COUNT without GROUP BY yields one row even for an empty table, so the result of the step needs
  // no check.
  q->executeStep();
  return q->getColumn(0).getInt64();
}

namespace {

// The pause between two questions to the coin daemon while settled_coin_count waits; the calling
// thread sleeps through it.
constexpr std::chrono::milliseconds SETTLE_STEP{50};

// Whether the coin daemon holds accepted coins that are not rows yet, and how many it said.
struct Unstored {
  std::int64_t count = 0;
  std::string why;  // for the refusal
};

Unstored unstored_coins() {
  try {
    const std::int64_t n = coin_link::unstored();
    return {n, fmt::format("the coin daemon holds {} coin(s) not stored yet", n)};
  } catch (const coin_link::CoinIpcError& e) {
    // When the daemon does not answer, its spool file decides. A missing or zero-length file means
    // nothing is held; any other outcome, including a size that cannot be read, counts as held, so
    // coins are not overlooked.
    std::error_code error;
    const std::uintmax_t bytes = std::filesystem::file_size(coin_link::COIN_SPOOL, error);
    if (error == std::errc::no_such_file_or_directory || (!error && bytes == 0)) return {};
    // The 1 says no more than "not zero": the number of coins in the spool is not worked out here.
    return {1, fmt::format("the coin daemon cannot be asked ({}) and its spool {} holds coins",
                           e.what(), coin_link::COIN_SPOOL)};
  }
}

}  // namespace

// Waits until the daemon holds nothing, up to SETTLE_WAIT, and throws CoinsUnstored with the last
// reason if coins are still held then. The daemon is asked before the deadline is tested, so it is
// asked at least once. The steady clock keeps the wait unaffected by changes to the system time.
std::int64_t settled_coin_count() {
  const auto deadline = std::chrono::steady_clock::now() + SETTLE_WAIT;
  for (;;) {
    const Unstored held = unstored_coins();
    // The rows are counted after the daemon reports nothing held. Counting first would miss a coin
    // stored between the two steps.
    if (held.count == 0) return coin_event_count();
    if (std::chrono::steady_clock::now() >= deadline) throw CoinsUnstored(held.why);
    std::this_thread::sleep_for(SETTLE_STEP);
  }
}

// Does not wait, unlike settled_coin_count. The rows are read before the daemon is asked, so a
// coin stored in between is absent from this one answer rather than counted twice. If the daemon
// cannot be asked, the rows alone are the answer.
std::int64_t shown_coin_count() {
  const std::int64_t rows = coin_event_count();
  try {
    return rows + coin_link::unstored();
  } catch (const coin_link::CoinIpcError&) {
    return rows;
  }
}

namespace {

// The rates a session started with; the active ones now for a session that kept none.
std::vector<voucher::Rate> or_active(std::optional<std::vector<voucher::Rate>> kept) {
  // A kept but empty list counts as kept and does not fall back to the active rates.
  return kept ? std::move(*kept) : load_rates();
}

}  // namespace

nlohmann::ordered_json combo_terms(const voucher::RateCombo& combo) {
  return {{"minutes", combo.total_minutes},
          {"validity_minutes", combo.total_validity_minutes},
          {"summary", combo.summary},
          {"coins_used", combo.coins_used},
          {"coins_forfeited", combo.coins_forfeited}};
}

// Prices the coins with the rates of the holder's paying session and splits them as insert_priced
// does, so the preview adds up the same parts that a sale would turn into separate vouchers.
nlohmann::ordered_json preview_terms(std::int64_t coins, const std::string& holder_ip) {
  const std::vector<voucher::Rate> rates =
      or_active(stored_sessions::rates_of(PayingSession::KIND, holder_ip));
  const auto price = [&rates](std::int64_t part) {
    return voucher::find_optimal_combo(part, rates);
  };
  // Zero coins also take this path; the loop below would not run for them and would leave the
  // summary empty.
  if (coins <= voucher::MAX_COINS_PER_TX) return combo_terms(price(coins));
  std::int64_t minutes = 0;
  std::int64_t validity = 0;
  std::int64_t used = 0;
  std::int64_t forfeited = 0;
  std::vector<std::string> summaries;
  // With a maximum of M, 2M + 3 coins are priced as M, M and 3. The last subtraction takes left
  // below zero, which ends the loop.
  for (std::int64_t left = coins; left > 0; left -= voucher::MAX_COINS_PER_TX) {
    const voucher::RateCombo combo = price(std::min(left, voucher::MAX_COINS_PER_TX));
    minutes += combo.total_minutes;
    validity += combo.total_validity_minutes;
    used += combo.coins_used;
    forfeited += combo.coins_forfeited;
    summaries.push_back(combo.summary);
  }
  return {{"minutes", minutes},
          {"validity_minutes", validity},
          {"summary", text::join(summaries, " + ")},
          {"coins_used", used},
          {"coins_forfeited", forfeited}};
}

std::string rate_combo_json(const voucher::RateCombo& combo) {
  // The combination lists its rates in the rate list's order; the row keeps them as the
  // summary reads, largest first.
  std::vector<voucher::RateUse> largest_first = combo.rates_used;
  // The stable sort keeps rates with equal coins in the order of the rate list, so the stored text
  // does not vary between equal combinations.
  std::stable_sort(largest_first.begin(), largest_first.end(),
                   [](const auto& a, const auto& b) { return a.rate.coins > b.rate.coins; });
  nlohmann::ordered_json uses = nlohmann::ordered_json::array();
  for (const voucher::RateUse& use : largest_first) {
    uses.push_back({{"coins", use.rate.coins},
                    {"minutes", use.rate.minutes},
                    {"validity_minutes", use.rate.validity_minutes},
                    {"count", use.count}});
  }
  return json_text::dumps(uses);
}

nlohmann::ordered_json vend_answer(const VendVoucher& v) {
  nlohmann::ordered_json answer{{"code", v.code}};
  // The ordered JSON keeps insertion order: code first, then the terms, then expires_at.
  answer.update(combo_terms(v.combo));
  answer["expires_at"] = v.expires_at;
  return answer;
}

// Starts at index from; a start at or past the end gives an empty array.
nlohmann::ordered_json vend_answers(const std::vector<VendVoucher>& vouchers, std::size_t from) {
  nlohmann::ordered_json shown = nlohmann::ordered_json::array();
  for (std::size_t i = from; i < vouchers.size(); ++i) shown.push_back(vend_answer(vouchers[i]));
  return shown;
}

// The first voucher goes under "voucher" and the rest under "more_vouchers", which is left out for
// a single voucher. With no vouchers the body stays as it was.
void put_vouchers(nlohmann::ordered_json& body, const std::vector<VendVoucher>& vouchers) {
  if (vouchers.empty()) return;
  body["voucher"] = vend_answer(vouchers.front());
  if (vouchers.size() > 1) body["more_vouchers"] = vend_answers(vouchers, 1);
}

namespace {

// Works in two passes: the first prices every part, the second writes. An empty result therefore
// means nothing was inserted. The caller owns the transaction on conn, and a throw during the
// second pass relies on its rollback to undo the parts already written.
std::vector<VendVoucher> insert_priced(SQLite::Database& conn, std::int64_t coins,
                                       const Buyer& buyer, std::int64_t now,
                                       const std::optional<std::string>& tlx_id,
                                       const std::vector<voucher::Rate>& rates) {
  std::vector<VendVoucher> vouchers;
  for (std::int64_t left = coins; left > 0;) {
    const std::int64_t part = std::min(left, voucher::MAX_COINS_PER_TX);
    VendVoucher v{"", part, voucher::find_optimal_combo(part, rates), now, 0};
    // One part that buys no time refuses the whole amount, not just that part.
    if (v.combo.total_minutes <= 0) return {};
    vouchers.push_back(std::move(v));
    left -= part;
  }
  if (vouchers.empty()) return {};
  const std::int64_t shelf = shelf_minutes();
  for (VendVoucher& v : vouchers) {
    // The shelf life is in minutes and the timestamps in seconds: with now at 1,000,000 and a
    // shelf of 1,440, the deadline is 1,000,000 + 86,400 = 1,086,400.
    v.expires_at = now + shelf * 60;
    // Drawn on the connection that issued the previous part, since SQLite shows a connection its
    // own uncommitted rows.
    v.code = voucher::generate_unique_voucher_code(conn);
    voucher_life::issue_vend(conn,
                             {v.code, v.combo.total_minutes, v.combo.total_validity_minutes, shelf,
                              v.created_at, v.expires_at},
                             rate_combo_json(v.combo), v.coins, buyer.ip, buyer.mac);
    // Goes through the same connection, so the voucher and its sale record are committed or rolled
    // back together. All parts of one purchase carry the same tlx_id.
    sale_records::append_with_purchase(conn,
                                       {.code = v.code,
                                        .paid_pesos = v.coins,
                                        .minutes = v.combo.total_minutes,
                                        .kind = "vend",
                                        .ts_unix = v.created_at},
                                       tlx_id);
  }
  return vouchers;
}

}  // namespace

// Prices from the rates active now, not from those a stored session kept, and leaves the commit to
// the caller.
std::vector<VendVoucher> insert_vend_vouchers(SQLite::Database& conn, std::int64_t coins,
                                              const Buyer& buyer, std::int64_t now,
                                              const std::optional<std::string>& tlx_id) {
  return insert_priced(conn, coins, buyer, now, tlx_id, load_rates());
}

void log_vend_sales(const std::vector<VendVoucher>& vouchers, const std::string& client_ip) {
  for (const VendVoucher& v : vouchers) {
    logger()->info(
        "voucher {} generated for {}: {} coins \u2192 {} min / {} val ({}){}", v.code, client_ip,
        v.coins, v.combo.total_minutes, v.combo.total_validity_minutes, v.combo.summary,
        v.combo.coins_forfeited != 0 ? ", forfeit=" + std::to_string(v.combo.coins_forfeited)
                                     : std::string());
  }
}

std::vector<VendVoucher> sell_session_coins(std::int64_t coins, const Buyer& buyer,
                                            const std::string& kind, std::int64_t now,
                                            const std::function<void()>& settled) {
  std::vector<VendVoucher> vouchers;
  // Obtained before the transaction begins, so the write lock is not held during this call.
  const std::optional<std::string> tlx_id = sale_records::identifier_for_sale();
  {
    SQLite::Database conn = db::open_db();
    SQLite::Transaction txn = db::begin_immediate(conn);
    // The session's rates are read inside the transaction and before its row is deleted, because
    // they live in that row.
    vouchers = insert_priced(conn, coins, buyer, now, tlx_id,
                             or_active(stored_sessions::rates_in(conn, kind, buyer.ip)));
    // Returning without a commit rolls back: the stored session stays and settled is not called,
    // so the caller still has the coins to deal with.
    if (vouchers.empty()) return {};
    stored_sessions::forget_in(conn, kind, buyer.ip);
    txn.commit();
  }
  // Runs after the commit and after the connection has closed. If anything above throws, it is not
  // reached, and the caller's state still matches the stored row.
  settled();
  log_vend_sales(vouchers, buyer.ip);
  return vouchers;
}

std::vector<UnusedVoucher> unused_vouchers_bought_at(const std::string& ip, std::int64_t now) {
  // Ordered here rather than by SQLite: its ORDER BY with a LIMIT builds a temporary b-tree
  // for the rowid tie-break, with a page cache of its own, and every status poll of a device
  // without a purchase runs this read. The rows of one address are a handful, found through
  // the buyer_ip index.
  struct Row {
    std::int64_t created_at;
    std::int64_t rowid;
    UnusedVoucher voucher;
  };
  std::vector<Row> rows;
  {
    db::SharedRead q(
        "SELECT code, minutes_total, validity_minutes, paid_coins, expires_at, "
        "ifnull(buyer_mac, ''), created_at, rowid FROM vouchers WHERE buyer_ip = ? AND "
        "status = 'pending' AND expires_at > ?");
    // The comparison is strict, so a voucher whose deadline equals now is already left out.
    db::bind_all(*q, ip, now);
    while (q->executeStep()) {
      // Columns 6 and 7 serve the ordering alone. The buyer's mac is kept beside the JSON, not in
      // it.
      rows.push_back({q->getColumn(6).getInt64(),
                      q->getColumn(7).getInt64(),
                      {{{"code", q->getColumn(0).getString()},
                        {"minutes", q->getColumn(1).getInt64()},
                        {"validity_minutes", q->getColumn(2).getInt64()},
                        {"coins", q->getColumn(3).getInt64()},
                        {"expires_at", q->getColumn(4).getInt64()}},
                       q->getColumn(5).getString()}});
    }
  }
  const auto newest_first = [](const Row& a, const Row& b) {
    // Vouchers of one sale share created_at, so rowid breaks the tie: with both created at 500,
    // rowid 8 comes before rowid 7.
    return std::tie(a.created_at, a.rowid) > std::tie(b.created_at, b.rowid);
  };
  // Keeps the middle iterator of the partial sort within range: 3 rows give 3, 9 rows give 5. Rows
  // past that point are left in no particular order and are not returned.
  const std::size_t shown = std::min(rows.size(), UNUSED_SHOWN);
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(shown), rows.end(),
                    newest_first);
  std::vector<UnusedVoucher> found;
  found.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) found.push_back(std::move(rows[i].voucher));
  return found;
}

}  // namespace taluvex::portal
