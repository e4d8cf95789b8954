// What GET /api/session answers a device: its active voucher, or the access grant of a
// sub-vendo board in the voucher's shape, with the moment its session ends and, during an
// extend session, what the coins dropped so far will add. Built here from rows already
// read, with `now` given, so nothing in this file touches the database or the clock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/access/voucher.hpp"
#include "common/base/json.hpp"
#include "common/web/app.hpp"
#include "portal/coin_slot.hpp"
#include "portal/identity.hpp"
#include "portal/portal.hpp"

namespace taluvex::portal::session {

using Json = nlohmann::ordered_json;

struct VoucherRow {
  std::string code;
  std::string mac;
  std::int64_t minutes_total = 0;
  std::int64_t minutes_used = 0;
  std::int64_t validity_minutes = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> first_used_at;
  std::optional<std::int64_t> last_seen_at;
  std::int64_t expires_at = 0;
  std::string status;
};

// The device's newest active voucher, on the thread's kept connection; none without one.
// Throws when the database cannot be read.
std::optional<VoucherRow> newest_active_voucher(const std::string& mac);

struct End {
  std::int64_t ends_at = 0;
  std::int64_t seconds_remaining = 0;  // never negative
};

// The minutes left, counted from when the device was last seen (else first used), capped
// at the validity deadline.
End voucher_end(const VoucherRow& row, std::int64_t now);

Json voucher_record(const VoucherRow& row, bool on_sub_vendo, std::int64_t now);

// The open extend session, as the preview needs it.
struct ExtendSessionView {
  std::string voucher_code;
  std::int64_t started_at = 0;
  std::int64_t baseline_event_count = 0;
};
// Priced as a purchase of the same coins would be; a count below the baseline is 0 coins.
Json extend_preview(const ExtendSessionView& session, std::int64_t coin_event_count,
                    std::span<const voucher::Rate> rates);

// The whole answer. Without a session the keys run ok, voucher, extend, version; with one,
// ok, version, voucher, extend.
Json no_session(Json extend = nullptr);
Json with_session(Json record, Json extend);

// GET /api/session: the device's newest active voucher (any pool), else its active grant,
// else no session; the preview while the caller holds an extend session, also when its
// voucher has stopped meanwhile (the coins are still the customer's). Only the holder's page
// in its paying state (`paying_page`, the query key "extending") keeps the extend session
// alive: an open status page does not hold the slot.
JsonAnswer api_session(CoinSlot& slot, Client& client, std::int64_t now, bool paying_page);

void add_route(web::App& app);

}  // namespace taluvex::portal::session
