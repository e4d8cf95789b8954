/*
 * Turns an access grant, counted in seconds, into the JSON session answer, which speaks in whole
 * minutes. The helper effective_end first settles one end time from use left and expiry, and the
 * response derives the validity countdown from it. Everything comes from the grant and the
 * caller's now, so equal inputs give equal answers.
 */
#include "portal/grant_view.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/base/text.hpp"
#include "common/base/version.hpp"

namespace taluvex::portal {

namespace {

// Null and a stored 0 both count as no time given.
bool set(const std::optional<std::int64_t>& value) { return value && *value != 0; }

// With a limit of 3600, 600 used, last seen at 1000 and expiry at 3500, use would end at 4000, so
// 3500 is returned. A grant with neither limit nor expiry ends at now, which shows as 0 seconds
// left.
std::int64_t effective_end(const ActiveGrant& g, std::int64_t now) {
  const std::int64_t limit = g.limit_uptime_s;
  const std::int64_t used = g.used_s;
  if (limit > 0 && used >= limit) return now;
  const std::int64_t last_seen = set(g.last_seen_at) ? *g.last_seen_at
                                 : g.created_at != 0 ? g.created_at
                                                     : now;
  std::vector<std::int64_t> ends;
  if (limit > 0) ends.push_back(last_seen + std::max<std::int64_t>(limit - used, 0));
  if (set(g.expires_at)) ends.push_back(*g.expires_at);
  return ends.empty() ? now : *std::min_element(ends.begin(), ends.end());
}

}  // namespace

nlohmann::ordered_json grant_session_response(const ActiveGrant& g, std::int64_t now) {
  const std::int64_t minutes_total = g.limit_uptime_s > 0 ? g.limit_uptime_s / 60 : 0;
  // Begun minutes of use are not counted: 90 seconds used of a 3600 second limit gives 1 used and
  // 59 remaining.
  const std::int64_t minutes_used = text::floor_div(g.used_s, 60);
  const std::int64_t ends_at = effective_end(g, now);
  const std::int64_t validity_minutes =
      set(g.expires_at) && g.created_at != 0
          ? std::max<std::int64_t>(*g.expires_at - g.created_at, 0) / 60
          : 0;
  nlohmann::ordered_json expires_at = nullptr;
  if (g.expires_at) expires_at = *g.expires_at;
  return {{"ok", true},
          {"version", version::SBC_VERSION},
          {"voucher",
           {{"code", g.name},
            {"mac", g.mac},
            {"minutes_total", minutes_total},
            {"minutes_used", minutes_used},
            {"minutes_remaining", std::max<std::int64_t>(minutes_total - minutes_used, 0)},
            {"validity_minutes", validity_minutes},
            {"expires_at", expires_at},
            {"first_used_at", g.created_at},
            {"seconds_remaining_validity", std::max<std::int64_t>(ends_at - now, 0)},
            {"effective_ends_at_unix", ends_at},
            {"status", "active"},
            {"is_grant", true},
            {"on_sub_vendo", g.on_sub_vendo}}},
          {"extend", nullptr}};
}

}  // namespace taluvex::portal
