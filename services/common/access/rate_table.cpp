/*
 * Reads the rates on offer from the database and turns them into JSON for the pages. Each thread
 * keeps its last list together with the database version it was read at, and a call whose version
 * still matches gets a copy without running the query. A failed read is logged and gives an empty
 * list, which is never kept, so the next call tries again.
 */
#include "common/access/rate_table.hpp"

#include <exception>
#include <optional>

#include "common/base/db.hpp"
#include "common/base/log.hpp"

namespace taluvex::rate_table {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> named = log::get("common.rate_table");
  return named;
}

// The list as last read on this thread, kept until the database changes: every page shows it.
struct KeptRates {
  std::uint64_t version = 0;
  std::vector<Rate> rates;
};
// One copy per thread, so no lock is needed.
thread_local std::optional<KeptRates> t_rates;

}  // namespace

std::vector<Rate> load_active_rates() {
  try {
    if (t_rates && t_rates->version == db::read_version()) return t_rates->rates;
    // Dropped before the new read, so that a read that throws leaves no outdated list behind.
    t_rates.reset();
    // The version and the rows from one snapshot: the rows are never older than the version.
    const db::ReadTransaction one_read;
    const std::uint64_t version = db::read_version();
    db::SharedRead q(
        "SELECT coins, minutes, validity_minutes, name FROM rates "
        "WHERE active = 1 OR locked = 1 ORDER BY coins ASC");
    std::vector<Rate> rates;
    while (q->executeStep()) {
      rates.push_back({q->getColumn("coins").getInt64(), q->getColumn("minutes").getInt64(),
                       q->getColumn("validity_minutes").getInt64(),
                       q->getColumn("name").getString()});
    }
    // Reached only once all rows are read, so a partial list is never kept.
    t_rates.emplace(KeptRates{version, rates});
    return rates;
  } catch (const std::exception& e) {
    logger()->warn("load_active_rates failed: {}", e.what());
    return {};
  }
}

nlohmann::ordered_json rows(const std::vector<Rate>& rates) {
  // Made an array explicitly, so that no rates give [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Rate& rate : rates) {
    nlohmann::ordered_json& item = list.emplace_back(nlohmann::ordered_json::object());
    item["coins"] = rate.coins;
    item["coins_text"] = std::to_string(rate.coins) + (rate.coins == 1 ? " coin" : " coins");
    item["minutes"] = rate.minutes;
    item["validity_minutes"] = rate.validity_minutes;
    item["name"] = rate.name;
  }
  return list;
}

}  // namespace taluvex::rate_table
