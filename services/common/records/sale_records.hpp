// The sales outbox: one row of sale_records per sale the box makes, stamped with the device
// identifier and an event id counting up from 1 per identifier, never deleted. The consumer
// side (a reporter sending the outbox upstream) reads the oldest unacknowledged events in
// batches, counts them, and acknowledges a prefix; acknowledgement only stamps acked_at.
//
// A sale never depends on this module: append_with_purchase never throws, and a sale it
// cannot queue still completes (the journal then holds a line naming it). A sale made while the identifier
// cannot be had (no hardware identity, and /etc not writable by the service) is kept under
// PENDING_TLX_ID and filed under the identifier by the first sale or file_kept_sales that has
// it. The table is created by the coin daemon's schema; this module creates nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/hardware.hpp"

namespace SQLite {
class Database;
}

namespace taluvex::sale_records {

inline constexpr const char* VALID_KINDS[] = {"vend", "extend", "custom"};
// The name sales are kept under until the identifier can be had; numbered from 1 among
// themselves, and never sent as they are.
inline constexpr const char* PENDING_TLX_ID = "";

struct Sale {
  std::string code{};
  std::int64_t paid_pesos = 0;
  std::int64_t minutes = 0;
  std::string kind{};                     // one of VALID_KINDS, case-sensitive
  std::optional<std::int64_t> ts_unix{};  // stored as given; the current time when absent
};

// One waiting event, as the reporter sends it: keys id, ts, code, c, m, k in this order.
struct BatchRecord {
  std::int64_t id = 0;
  std::int64_t ts = 0;
  std::string code;
  std::int64_t c = 0;
  std::int64_t m = 0;
  std::string k;
  bool operator==(const BatchRecord&) const = default;
};

// The sale queued under tlx_id inside the caller's transaction on conn, written together with
// the change it pays for (all or nothing): the caller holds the write lock
// (db::begin_immediate), under which the next event id is taken, so that sales of several
// processes get consecutive ids, and read tlx_id before taking it. The sales kept without an identifier
// are filed under tlx_id first (none for PENDING_TLX_ID). Returns the event id; throws on an
// invalid kind or any database failure, logging nothing, so the caller's transaction is
// abandoned. sale.ts_unix absent: the current time.
std::int64_t append_in(SQLite::Database& conn, const Sale& sale, const std::string& tlx_id);

// For a sale booked with the purchase it records, where a missing row must not undo what the
// customer paid for: the identifier, read before the purchase takes the write lock (it may
// have to be made and stored); none when it cannot be had (logged).
std::optional<std::string> identifier_for_sale(const hardware::Source& identity = {});
// The sale inserted by append_in inside the purchase's transaction on conn, under a savepoint,
// kept under PENDING_TLX_ID without an identifier: a failure of this one insert is logged
// (the sale named in the journal) and undone alone, so that the purchase still commits. The
// event id; none when not queued.
std::optional<std::int64_t> append_with_purchase(SQLite::Database& conn, const Sale& sale,
                                                 const std::optional<std::string>& tlx_id);

// As append_with_purchase, for a sale of a voucher's totals (a custom voucher's first use):
// books only the pesos and minutes its extensions have not booked already, so that each is
// booked once. The sale as booked; none when not queued (logged, as append_with_purchase).
std::optional<Sale> append_rest_with_purchase(SQLite::Database& conn, const Sale& totals,
                                              const std::optional<std::string>& tlx_id);

// Makes sure the identifier exists (tlx_id::read_or_generate) and files the sales kept without
// it under it, in a transaction of its own; the number filed (0 without a database or table).
// Run at boot with the rights to write the identifier file. Throws what fails.
std::int64_t file_kept_sales(const hardware::Source& identity = {});

// The oldest unacknowledged events of the identifier, lowest id first, at most max_count
// (bound as given: a negative count is every one). Empty on failure (logged).
std::vector<BatchRecord> drain_unacked_batch(const std::string& tlx_id,
                                             std::int64_t max_count = 50);
// 0 on failure (logged).
std::int64_t count_unacked(const std::string& tlx_id);
// Acknowledges every waiting event of the identifier up to and including event_id; returns
// how many became acknowledged. An event_id of 0 or less does nothing. 0 on failure (logged).
std::int64_t ack_up_to(const std::string& tlx_id, std::int64_t event_id);

// The identifiers that still have unacknowledged events, the one whose oldest waiting sale
// is oldest first: sales stored under an earlier identifier (a random fallback replaced by a
// hardware one, a new card) are drained under their own name; those still kept without one
// wait. Empty on failure (logged).
std::vector<std::string> unacked_tlx_ids();

}  // namespace taluvex::sale_records
