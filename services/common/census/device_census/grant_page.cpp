// One page of the grants the boards issued, annotated for display. The effective time left
// is the lesser of the uptime left and the validity left: validity runs on the wall clock
// from issuance while uptime runs only while the customer is connected, so a customer who
// left and came back can have much uptime but little validity left.
#include <ctime>

#include <algorithm>
#include <string>

#include "common/base/clock.hpp"
#include "common/base/text.hpp"
#include "common/census/device_census.hpp"
#include "common/census/device_census/internal.hpp"

namespace taluvex::device_census {

namespace {

constexpr const char* NO_VALUE = "\u2014";

std::string local_minute(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  char buf[32];
  if (localtime_r(&t, &local) == nullptr ||
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local) == 0) {
    return NO_VALUE;
  }
  return buf;
}

}  // namespace

namespace internal {

AnnotatedGrant annotate_grant(const guest_grants::Grant& g, std::int64_t now) {
  AnnotatedGrant a;
  a.code = clean(g.name);
  const std::string status = clean(g.status);
  a.status = text::lower(text::strip(status.empty() ? "idle" : status));
  a.vlan = g.vlan;
  a.segment = "VLAN " + std::to_string(g.vlan);
  a.mac = clean(g.mac);
  a.ip = clean(g.client_ip);
  const GrantMinutes minutes = grant_minutes(g);
  a.minutes_used = minutes.used;
  a.minutes_total = text::floor_div(g.limit_uptime_s, 60);
  if (g.expires_at && *g.expires_at != 0) {
    a.validity_left = text::floor_div(std::max<std::int64_t>(*g.expires_at - now, 0), 60);
  }
  if (g.limit_uptime_s > 0) {
    a.minutes_remaining = std::min(minutes.remaining, a.validity_left.value_or(minutes.remaining));
  } else {
    a.minutes_remaining = a.validity_left;
  }
  a.created_at = g.created_at;
  a.created = g.created_at == 0 ? NO_VALUE : local_minute(g.created_at);
  return a;
}

}  // namespace internal

GrantPage esp_grants_page(const std::string& status, const std::string& search, std::int64_t offset,
                          std::int64_t limit) {
  const guest_grants::GrantPage rows = guest_grants::query_grants(status, search, offset, limit);
  GrantPage page{{}, guest_grants::status_counts(search), rows.total};
  const std::int64_t now = clock::now_unix();
  page.grants.reserve(rows.grants.size());
  for (const guest_grants::Grant& g : rows.grants) {
    page.grants.push_back(internal::annotate_grant(g, now));
  }
  return page;
}

}  // namespace taluvex::device_census
