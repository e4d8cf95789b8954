// The cash-box ledger: per coin box, how much should be in it right now, and the book of
// collections. A collection is an event appended to cashbox_ledger, never a reset: what is
// uncollected is what was sold after the box's last collection.
//
// Each box reads one source: the controller's own slot the vouchers it minted itself
// (source_vlan NULL); a sub-vendo that centralizes vouchers the "esp" vouchers of its VLAN;
// any other sub-vendo the guest grants of its VLAN, amounts parsed from their comments.
// A coin is expected in the box of the slot that took it: the coins a voucher's extensions took
// at the own slot (its slot_coins) count in the own slot's box, whichever box sold the voucher.
// Expected cash counts coins, not pesos: a custom voucher's pesos never went into a box and
// are reported apart (custom_pesos). The own slot's box also holds the coins that bought
// nothing (a purchase or an extension cancelled or left to time out): its coin daemon records
// every coin it accepts, and those beyond the coins sold are the forfeited ones, less those of
// a purchase still under way. Voucher
// figures are odometer differences (an extend adds to the voucher's own row and belongs to
// the period it happens in); grant rows can be deleted, so grant figures are filtered by
// creation time instead. A box's last collection is the last one recorded: a clock that stood
// behind when it was recorded does not make an older one the last.
//
// Reads never take the admin down (failures are logged at debug level), and a figure that
// could not be read is answered as such, never as zero: the operator counts cash against it,
// and a collection recorded from it would shift every later period.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/config/schema.hpp"

namespace taluvex::cashbox_ledger {

inline constexpr const char* OPI_KEY = "opi";
inline constexpr std::size_t NOTE_MAX = 200;  // code points
// The coin daemon's schema creates the table from the same definition.
inline const char* const& SCHEMA_SQL = schema::CASHBOX_LEDGER_SQL;

struct Totals {
  std::int64_t coins = 0;         // coin value of the sales that took coins
  std::int64_t coin_pesos = 0;    // pesos of the sales that took coins
  std::int64_t custom_pesos = 0;  // revenue without coins (custom vouchers)
  std::int64_t sales = 0;
  // The coins the slot recorded, for the own slot; absent for a sub-vendo, whose board keeps
  // no such record here and whose box holds its sales alone.
  std::optional<std::int64_t> dropped = std::nullopt;
  // For a period of the own slot: the recorded coins no sale had taken when the box was last
  // collected (a purchase under way then, or coins that bought nothing). Collected with that
  // box, they are not in this one when a sale of this period takes them.
  std::int64_t carried = 0;

  // For a period of the own slot: the recorded coins of a purchase or extension still under way
  // (since its start); they have bought nothing yet.
  std::int64_t open = 0;

  // The recorded coins beyond those sold in the period (less the carried coins a sale took):
  // they bought nothing, or nothing yet, and are in the box.
  std::int64_t unsold() const {
    return dropped ? std::max<std::int64_t>(*dropped - std::max<std::int64_t>(coins - carried, 0), 0)
                   : 0;
  }
  // Of the unsold coins, those of the purchase under way.
  std::int64_t under_way() const { return std::min(open, unsold()); }
  // The unsold coins of purchases and extensions that ended: they bought no time.
  std::int64_t forfeited() const { return unsold() - under_way(); }
  // What should be in the box: every coin recorded in it, and the sales above the record that
  // coins carried from before the period do not explain.
  std::int64_t in_box() const {
    return dropped ? std::max<std::int64_t>(*dropped, coins - carried) : coins;
  }
  bool operator==(const Totals&) const = default;
};
inline constexpr Totals ZERO{};

struct Collection {
  std::int64_t id = 0;
  std::int64_t collected_at = 0;
  std::int64_t expected_coins = 0;
  std::optional<std::int64_t> counted_coins;  // absent: the operator did not count
  std::string note;
  Totals odometer;  // the lifetime totals when the box was emptied
};

struct Box {
  std::string device_key;
  std::optional<std::int64_t> vlan;  // absent for the own slot
  std::string label;
  std::optional<bool> centralized;   // absent for the own slot: the setting does not apply
  bool uses_grants = false;
  // Each figure is none when it could not be read: the page says so, and neither is zero.
  std::optional<Totals> uncollected;
  std::optional<Totals> lifetime;
  // False when the box's collections could not be read: last_collection and collecting_since
  // then say nothing, and uncollected is none.
  bool collections_read = true;
  std::optional<Collection> last_collection;  // absent when never collected
  std::int64_t collecting_since = 0;  // the last collection's time, 0 when never collected
};

struct HistoryRow {
  std::int64_t id = 0;
  std::string device_key;
  std::int64_t collected_at = 0;
  std::int64_t period_from = 0;
  std::int64_t expected_coins = 0;
  std::int64_t expected_pesos = 0;
  std::optional<std::int64_t> counted_coins;
  std::optional<std::int64_t> variance;  // counted - expected: positive is more cash
  std::string note;
};

// The ledger could not be read: not the same as a box never collected.
class LedgerReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Creates the table and its index if absent.
void init();

// "opi" for the own slot, "vlan:<n>" for a sub-vendo: a box's key for good, whatever its
// centralize setting.
std::string device_key_for_vlan(std::optional<std::int64_t> vlan);

// The last collection recorded (the highest id); absent when never collected. Throws
// LedgerReadError when the ledger cannot be read.
std::optional<Collection> last_collection(const std::string& device_key);
// Everything the box ever took; none when it cannot be read.
std::optional<Totals> lifetime_totals(std::optional<std::int64_t> vlan, bool centralized);
// What was sold since last; a voucher box's figures are the lifetime minus the last
// odometer reading, each clamped at 0. The own slot's recorded coins are counted after the
// collection's time instead when it stored no reading of them (it was recorded before they
// were read), and those before it that no sale had taken are carried. The own slot's period
// says the coins of a purchase under way. A caller that already read the lifetime passes it
// (none: read here). None when a figure it needs cannot be read.
std::optional<Totals> uncollected_totals(std::optional<std::int64_t> vlan, bool centralized,
                                         const std::optional<Collection>& last,
                                         const std::optional<Totals>& lifetime = std::nullopt);

// The own slot first, then one box per sub-vendo segment in ascending VLAN order (the own
// slot alone when the segments cannot be read). Each box answers the figures it could read.
std::vector<Box> list_devices();

// Appends a collection: expected and odometer as the caller captured them when the box was
// opened (the box row's uncollected and lifetime), stored as given. expected_coins is
// expected's in_box(), expected_pesos its coin_pesos + custom_pesos; the note is trimmed and
// cut to NOTE_MAX. Returns the new row's id, none on failure (logged, nothing stored): also
// when expected or odometer is none (a figure that could not be read) or the previous
// collection cannot be read. The key and counts are the caller's to check.
std::optional<std::int64_t> record_collection(
    const std::string& device_key, const std::optional<Totals>& expected,
    const std::optional<Totals>& odometer, std::optional<std::int64_t> counted_coins = std::nullopt,
    const std::string& note = "", std::optional<std::int64_t> now = std::nullopt);

// Newest first; every device when device_key is empty. limit is bound as given: a
// negative limit is every row.
std::vector<HistoryRow> history(const std::string& device_key = "", std::int64_t limit = 100);

}  // namespace taluvex::cashbox_ledger
