#include "common/access/voucher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/base/db.hpp"
#include "common/base/saturating.hpp"
#include "common/base/secure_random.hpp"
#include "common/base/text.hpp"

namespace taluvex::voucher {

namespace {

// One slot per coin count from 0 to the cap: the solver's tables live on the stack.
constexpr std::size_t SLOTS = MAX_COINS_PER_TX + 1;
constexpr std::ptrdiff_t FORFEIT = -1;

struct BestTable {
  std::array<std::int64_t, SLOTS> minutes;
  // Index into the caller's rates of the use that ends the best combination, or FORFEIT.
  std::array<std::ptrdiff_t, SLOTS> last_use;
};

bool usable(const Rate& r) { return r.active && r.coins > 0; }

RateCombo zero_combo(std::string summary, std::int64_t coins_forfeited = 0) {
  return RateCombo{0, 0, {}, 0, coins_forfeited, std::move(summary)};
}

// A best total is a sum of at most MAX_COINS_PER_TX uses (every rate costs a coin or more), so
// it stays in the int64 range while no usable rate gives more minutes than this.
constexpr std::int64_t MAX_PLAIN_MINUTES =
    std::numeric_limits<std::int64_t>::max() / MAX_COINS_PER_TX;

bool sums_may_overflow(std::span<const Rate> rates) {
  return std::any_of(rates.begin(), rates.end(),
                     [](const Rate& r) { return usable(r) && r.minutes > MAX_PLAIN_MINUTES; });
}

// Rates are the operator's rows: with one past MAX_PLAIN_MINUTES the sums stop at the int64
// limit (SATURATE); otherwise they cannot overflow and the hot loop adds plainly.
template <bool SATURATE>
BestTable fill_best(std::int64_t n, std::span<const Rate> rates) {
  BestTable t{};
  t.last_use[0] = FORFEIT;
  for (std::int64_t c = 1; c <= n; ++c) {
    t.minutes[c] = t.minutes[c - 1];
    t.last_use[c] = FORFEIT;
    for (std::size_t i = 0; i < rates.size(); ++i) {
      const Rate& r = rates[i];
      if (!usable(r) || r.coins > c) continue;
      // Strictly greater only: a tie keeps the forfeit, then the earlier rate.
      const std::int64_t candidate = SATURATE ? saturating::add(t.minutes[c - r.coins], r.minutes)
                                              : t.minutes[c - r.coins] + r.minutes;
      if (candidate > t.minutes[c]) {
        t.minutes[c] = candidate;
        t.last_use[c] = static_cast<std::ptrdiff_t>(i);
      }
    }
  }
  return t;
}

// Uses in the order the walk from n coins down first meets each rate.
std::vector<RateUse> walk_back(const BestTable& t, std::int64_t n, std::span<const Rate> rates) {
  std::vector<std::pair<std::size_t, std::int64_t>> counts;  // rate index, uses
  for (std::int64_t c = n; c > 0;) {
    const std::ptrdiff_t use = t.last_use[c];
    if (use == FORFEIT) {
      --c;
      continue;
    }
    const auto index = static_cast<std::size_t>(use);
    auto it = std::find_if(counts.begin(), counts.end(),
                           [&](const auto& entry) { return entry.first == index; });
    if (it == counts.end()) {
      counts.emplace_back(index, 1);
    } else {
      ++it->second;
    }
    c -= rates[index].coins;
  }
  std::vector<RateUse> uses;
  uses.reserve(counts.size());
  for (const auto& [index, count] : counts) uses.push_back(RateUse{rates[index], count});
  return uses;
}

std::string summarize(const std::vector<RateUse>& uses) {
  if (uses.empty()) return "(none)";
  std::vector<const RateUse*> by_coins;
  by_coins.reserve(uses.size());
  for (const RateUse& u : uses) by_coins.push_back(&u);
  std::stable_sort(by_coins.begin(), by_coins.end(), [](const RateUse* a, const RateUse* b) {
    return a->rate.coins > b->rate.coins;
  });
  std::vector<std::string> parts;
  parts.reserve(by_coins.size());
  for (const RateUse* u : by_coins) {
    parts.push_back(u->count == 1 ? fmt::format("P{}", u->rate.coins)
                                  : fmt::format("{}xP{}", u->count, u->rate.coins));
  }
  return text::join(parts, " + ");
}

void hash_combine(std::size_t& seed, std::size_t h) {
  seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

std::string generate_random_code() {
  constexpr unsigned SYMBOLS = TALUVEX_ALPHABET.size();
  static_assert(SYMBOLS > 0 && SYMBOLS <= 256);
  // Bytes from the largest multiple of the alphabet size upwards would favour its first
  // symbols; they are drawn again instead.
  constexpr unsigned ACCEPT_BELOW = 256 - 256 % SYMBOLS;
  std::string code;
  code.reserve(VOUCHER_CODE_LENGTH);
  std::array<unsigned char, 2 * VOUCHER_CODE_LENGTH> bytes{};
  while (code.size() < VOUCHER_CODE_LENGTH) {
    secure_random::fill(bytes);
    for (const unsigned char b : bytes) {
      if (static_cast<unsigned>(b) < ACCEPT_BELOW && code.size() < VOUCHER_CODE_LENGTH) {
        code.push_back(TALUVEX_ALPHABET[b % SYMBOLS]);
      }
    }
  }
  return code;
}

std::string generate_unique_voucher_code(SQLite::Database& conn, int max_attempts) {
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    std::string code = generate_random_code();
    if (!db::statement(conn, "SELECT 1 FROM vouchers WHERE code = ?", code).executeStep()) {
      return code;
    }
  }
  throw std::runtime_error(
      fmt::format("Could not generate a unique voucher code in {} attempts", max_attempts));
}

bool is_valid_custom_code(std::string_view code) {
  return code.size() == VOUCHER_CODE_LENGTH && std::all_of(code.begin(), code.end(), [](char ch) {
           return (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
         });
}

RateCombo find_optimal_combo(std::int64_t coins, std::span<const Rate> rates) {
  if (coins <= 0) return zero_combo("(none)");
  if (std::none_of(rates.begin(), rates.end(), usable)) return zero_combo("(none)", coins);

  const std::int64_t n = std::min(coins, MAX_COINS_PER_TX);
  const BestTable best =
      sums_may_overflow(rates) ? fill_best<true>(n, rates) : fill_best<false>(n, rates);
  std::vector<RateUse> uses = walk_back(best, n, rates);

  std::int64_t coins_used = 0;
  std::int64_t validity = 0;
  for (const RateUse& u : uses) {
    coins_used += u.rate.coins * u.count;  // at most n: every use was paid from the n coins
    validity = saturating::add(validity, saturating::mul(u.rate.validity_minutes, u.count));
  }
  const std::int64_t total_minutes = best.minutes[n];
  // The wall-clock deadline must not fall inside the paid connect time. A rate's validity of 0
  // means "as long as the minutes", as for the operator's own vouchers: a voucher sold with
  // none would expire at its first connect.
  if (validity < total_minutes) validity = total_minutes;
  std::string summary = summarize(uses);
  return RateCombo{total_minutes, validity,       std::move(uses),
                   coins_used,    n - coins_used, std::move(summary)};
}

RateCombo compute_extend(std::int64_t coins_inserted, std::span<const Rate> rates) {
  if (coins_inserted <= 0) return zero_combo("");
  return find_optimal_combo(coins_inserted, rates);
}

}  // namespace taluvex::voucher

namespace voucher = taluvex::voucher;

std::size_t std::hash<voucher::Rate>::operator()(const voucher::Rate& r) const noexcept {
  std::size_t seed = 0;
  for (const std::int64_t v : {r.coins, r.minutes, r.validity_minutes}) {
    voucher::hash_combine(seed, std::hash<std::int64_t>{}(v));
  }
  voucher::hash_combine(seed, std::hash<std::string>{}(r.name));
  voucher::hash_combine(seed, std::hash<bool>{}(r.active));
  voucher::hash_combine(seed, std::hash<bool>{}(r.locked));
  return seed;
}

std::size_t std::hash<voucher::RateUse>::operator()(const voucher::RateUse& u) const noexcept {
  std::size_t seed = std::hash<voucher::Rate>{}(u.rate);
  voucher::hash_combine(seed, std::hash<std::int64_t>{}(u.count));
  return seed;
}

std::size_t std::hash<voucher::RateCombo>::operator()(const voucher::RateCombo& c) const noexcept {
  std::size_t seed = 0;
  for (const std::int64_t v : {c.total_minutes, c.total_validity_minutes}) {
    voucher::hash_combine(seed, std::hash<std::int64_t>{}(v));
  }
  for (const voucher::RateUse& u : c.rates_used) {
    voucher::hash_combine(seed, std::hash<voucher::RateUse>{}(u));
  }
  for (const std::int64_t v : {c.coins_used, c.coins_forfeited}) {
    voucher::hash_combine(seed, std::hash<std::int64_t>{}(v));
  }
  voucher::hash_combine(seed, std::hash<std::string>{}(c.summary));
  return seed;
}
