#include "portal/rates.hpp"

#include <cstdint>
#include <exception>
#include <optional>

#include "common/base/db.hpp"
#include "portal/portal.hpp"

namespace taluvex::portal {

std::vector<voucher::Rate> load_rates() {
  std::vector<voucher::Rate> rates;
  for (const db::ActiveRate& row : db::get_active_rates()) {
    rates.push_back({.coins = row.coins,
                     .minutes = row.minutes,
                     .validity_minutes = row.validity_minutes,
                     .name = row.name,
                     .locked = row.locked != 0});
  }
  return rates;
}

namespace {

// The list as last read on this thread, kept until the database changes: every page shows it.
struct KeptRates {
  std::uint64_t version = 0;
  std::vector<DisplayRate> rates;
};
thread_local std::optional<KeptRates> t_rates;

}  // namespace

std::vector<DisplayRate> load_active_rates() {
  try {
    if (t_rates && t_rates->version == db::read_version()) return t_rates->rates;
    t_rates.reset();
    // The version and the rows from one snapshot: the rows are never older than the version.
    const db::ReadTransaction one_read;
    const std::uint64_t version = db::read_version();
    db::SharedRead q(
        "SELECT coins, minutes, validity_minutes, name FROM rates "
        "WHERE active = 1 OR locked = 1 ORDER BY coins ASC");
    std::vector<DisplayRate> rates;
    while (q->executeStep()) {
      rates.push_back({q->getColumn("coins").getInt64(), q->getColumn("minutes").getInt64(),
                       q->getColumn("validity_minutes").getInt64(),
                       q->getColumn("name").getString()});
    }
    t_rates.emplace(KeptRates{version, rates});
    return rates;
  } catch (const std::exception& e) {
    logger()->warn("load_active_rates failed: {}", e.what());
    return {};
  }
}

}  // namespace taluvex::portal
