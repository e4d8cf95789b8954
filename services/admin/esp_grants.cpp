/*
 * Turns the raw query values of the grants list into one page of rows and the JSON that shows it.
 * load_page cleans the status, search text and offset, asks the census for that page and asks
 * again when the offset lies past the end. page_values then builds the rows, the status filters
 * and the pager from the finished PageView. The total comes from the counts returned with the
 * page, so the offset can only be checked after the first fetch.
 */
#include "admin/esp_grants.hpp"

#include <algorithm>
#include <array>

#include "admin/admin.hpp"
#include "common/base/text.hpp"

namespace taluvex::admin::esp_grants {

namespace {

// STATUSES and LABELS are paired by index in page_values, so a new status needs its label at the
// same position, and a branch in count_for.
constexpr std::array<const char*, 6> STATUSES{"all", "active", "idle", "paused", "expired",
                                              "revoked"};
constexpr std::array<const char*, 6> LABELS{"All", "Active", "Idle", "Paused", "Expired", "Revoked"};

// A status without its own branch gets the count of all grants, which is also how "all" is
// answered.
std::int64_t count_for(const guest_grants::StatusCounts& counts, const std::string& status) {
  if (status == "active") return counts.active;
  if (status == "idle") return counts.idle;
  if (status == "paused") return counts.paused;
  if (status == "expired") return counts.expired;
  if (status == "revoked") return counts.revoked;
  return counts.all;
}

// None becomes null and not 0, so the page can tell "no value" from "nothing left".
nlohmann::json optional_int(const std::optional<std::int64_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

nlohmann::json row_of(const device_census::AnnotatedGrant& g) {
  return {{"code", g.code},
          {"status", g.status},
          {"vlan", g.vlan},
          {"segment", g.segment},
          {"mac", g.mac},
          {"ip", g.ip},
          {"minutes_used", g.minutes_used},
          {"minutes_total", g.minutes_total},
          {"minutes_remaining", optional_int(g.minutes_remaining)},
          {"validity_left", optional_int(g.validity_left)},
          {"created_at", g.created_at},
          {"created", g.created},
          {"has_limit", g.minutes_total > 0}};
}

}  // namespace

// "Active" gives "active"; a missing or unknown value gives "all", so the status passed on is one
// of STATUSES.
std::string status_filter(const std::optional<std::string>& raw) {
  const std::string status = text::lower(raw.value_or(""));
  const bool known = std::any_of(STATUSES.begin(), STATUSES.end(),
                                 [&](const char* s) { return status == s; });
  return known ? status : "all";
}

// Stripped before it is cut, so leading blanks do not use up SEARCH_MAX.
std::string search_text(const std::optional<std::string>& raw) {
  return text::cut(text::strip(raw.value_or("")), SEARCH_MAX);
}

std::int64_t offset_of(const std::optional<std::string>& raw) {
  const std::optional<std::int64_t> n = text::parse_int(raw.value_or("0"));
  return std::max<std::int64_t>(n.value_or(0), 0);
}

PageView load_page(const std::optional<std::string>& status, const std::optional<std::string>& q,
                   const std::optional<std::string>& offset) {
  PageView view;
  view.status = status_filter(status);
  view.search = search_text(q);
  view.offset = offset_of(offset);
  view.page = device_census::esp_grants_page(view.status, view.search, view.offset, PAGE_SIZE);
  view.total = count_for(view.page.counts, view.status);
  // With 120 rows and pages of 50, say, offset 500 becomes 119 / 50 * 50 = 100, the start of the
  // last page. The first fetch was for the old offset, so the rows are read again.
  if (view.offset >= view.total && view.total > 0) {
    view.offset = (view.total - 1) / PAGE_SIZE * PAGE_SIZE;
    view.page = device_census::esp_grants_page(view.status, view.search, view.offset, PAGE_SIZE);
  }
  return view;
}

nlohmann::json page_values(const PageView& view) {
  nlohmann::json rows = nlohmann::json::array();
  for (const device_census::AnnotatedGrant& g : view.page.grants) rows.push_back(row_of(g));
  const guest_grants::StatusCounts& c = view.page.counts;
  nlohmann::json filters = nlohmann::json::array();
  for (std::size_t i = 0; i < STATUSES.size(); ++i) {
    filters.push_back({{"value", STATUSES[i]},
                       {"label", LABELS[i]},
                       {"count", count_for(c, STATUSES[i])},
                       {"current", view.status == STATUSES[i]}});
  }
  nlohmann::json pager = nullptr;
  if (view.total > 0) {
    const std::int64_t shown = static_cast<std::int64_t>(view.page.grants.size());
    // Positions count from 1: offset 50 with 20 rows shown gives first 51 and last 70. The
    // previous offset is held at 0 for an offset smaller than a page.
    pager = {{"first", view.offset + 1},
             {"last", view.offset + shown},
             {"has_previous", view.offset > 0},
             {"previous", std::max<std::int64_t>(view.offset - PAGE_SIZE, 0)},
             {"has_next", view.offset + PAGE_SIZE < view.total},
             {"next", view.offset + PAGE_SIZE}};
  }
  return {{"rows", std::move(rows)},
          {"counts",
           {{"all", c.all},
            {"active", c.active},
            {"idle", c.idle},
            {"paused", c.paused},
            {"expired", c.expired},
            {"revoked", c.revoked}}},
          {"status_filter", view.status},
          {"search", view.search},
          {"offset", view.offset},
          {"page_size", PAGE_SIZE},
          {"total", view.total},
          {"filters", std::move(filters)},
          {"pager", std::move(pager)}};
}

}  // namespace taluvex::admin::esp_grants
