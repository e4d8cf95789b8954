/*
 * Backs the admin's page on locked-out devices: it gathers the locks, the running failure counters
 * and a page of the log into the template's context, and carries out the operator's unlock, reset
 * and manual lock. Each action returns the address to go to next, with a flash or error code in
 * its query, and the page context gets its messages from that query. Actions catch and log what
 * the throttle throws; building the page catches nothing, so a failed read reaches the caller.
 */
#include "admin/hardware/abuse_admin.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include "admin/frame/admin.hpp"
#include "admin/frame/audit.hpp"
#include "admin/frame/filters.hpp"
#include "admin/frame/words.hpp"
#include "common/access/abuse.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/mac.hpp"
#include "common/base/text.hpp"

namespace taluvex::admin::abuse_admin {

namespace {

using nlohmann::json;

// Keeps a number the log never had apart from a real 0.
json optional_number(const std::optional<std::int64_t>& n) { return n ? json(*n) : json(nullptr); }

// Past the last row the page is empty; the bound only keeps the paging sums in range.
constexpr std::int64_t MAX_OFFSET = std::numeric_limits<std::int64_t>::max() / 2;

std::int64_t log_offset(const messages::Query& query) {
  const auto it = query.find("offset");
  if (it == query.end()) return 0;
  // A missing, unreadable or negative offset all lead to the first page, so a mistyped address
  // still shows the log.
  return std::clamp<std::int64_t>(text::parse_int(it->second).value_or(0), 0, MAX_OFFSET);
}

json locked_rows() {
  json rows = json::array();
  for (const abuse::LockedEntry& e : abuse::list_locked()) {
    // The raw key travels beside its wording: "device" is for reading, "key" is the form the
    // throttle knows the row by.
    rows.push_back({{"key", e.key},
                    {"device", words::device_key(e.key)},
                    {"fail_count", e.fail_count},
                    {"last_attempt_at", e.last_attempt_at},
                    {"locked_until_unix", e.locked_until_unix},
                    {"seconds_remaining", e.seconds_remaining},
                    {"consecutive_locks", e.consecutive_locks},
                    {"last_attempt_text", filters::format_localtime(e.last_attempt_at)},
                    {"locked_until_text", filters::format_localtime(e.locked_until_unix)},
                    {"remaining_text", filters::fmt_duration_short(e.seconds_remaining)}});
  }
  return rows;
}

// Rows here carry no lock end or time remaining, unlike the locked ones.
json counter_rows() {
  json rows = json::array();
  for (const abuse::CounterEntry& e : abuse::list_active_counters()) {
    rows.push_back({{"key", e.key},
                    {"device", words::device_key(e.key)},
                    {"fail_count", e.fail_count},
                    {"last_attempt_at", e.last_attempt_at},
                    {"consecutive_locks", e.consecutive_locks},
                    {"last_attempt_text", filters::format_localtime(e.last_attempt_at)}});
  }
  return rows;
}

// The log's events in words; "locked" and "unlocked" read as they stand.
std::string event_words(const std::string& event) {
  return event == "manual_lock" ? "locked by hand" : event;
}

json log_rows(const abuse::LogPage& page) {
  json rows = json::array();
  for (const abuse::LogEntry& e : page.entries) {
    rows.push_back(
        {{"id", e.id},
         {"ts_unix", e.ts_unix},
         {"key", e.key},
         {"device", words::device_key(e.key)},
         {"event", e.event},
         {"event_text", event_words(e.event)},
         {"fail_count", optional_number(e.fail_count)},
         {"locked_until_unix", optional_number(e.locked_until_unix)},
         {"actor", e.actor},
         {"ts_text", filters::format_localtime(e.ts_unix)},
         {"locked_until_text",
          e.locked_until_unix ? filters::format_localtime(*e.locked_until_unix) : std::string()}});
  }
  return rows;
}

// The unlock and the reset do the same to the throttle; the audit log tells them apart.
std::string remove_row(std::string_view raw_key, const char* action, const char* done,
                       const ClientIp& ip) {
  // Only trimmed, not put through normalize_abuse_key: the key is expected as the page lists it,
  // prefix included, and a bare address would not gain one here.
  const std::string key(text::strip(raw_key));
  if (key.empty()) return "/abuse?error=no_target";
  bool found = false;
  try {
    // A key that matches nothing is no error: the operator gets the same flash, and the audit
    // entry records found as 0.
    found = abuse::admin_unlock_or_throw(key, "owner");
  } catch (const std::exception& e) {
    logger()->error("{} failed for {}: {}", action, key, e.what());
    return "/abuse?error=server";
  }
  // Written only after the throttle has answered, so a failed attempt leaves a log line but no
  // audit entry.
  audit::audit_log(ip, action, "abuse", key, {{"found", found ? 1 : 0}});
  return std::string("/abuse?flash=") + done;
}

}  // namespace

std::optional<std::string> normalize_abuse_key(std::string_view raw) {
  const std::string s(text::strip(raw));
  if (s.empty()) return std::nullopt;
  if (mac::is_canonical(text::lower(s))) return "mac:" + text::lower(s);
  if (ipv4::is_valid(s)) return "ip:" + s;
  return std::nullopt;
}

json abuse_page_context(const messages::Query& query) {
  const std::int64_t offset = log_offset(query);
  json locked = locked_rows();
  json counters = counter_rows();
  const abuse::LogPage page = abuse::list_log(LOG_PAGE_SIZE, offset);
  json context = {{"title", "Abuse — Taluvex Admin"},
                  {"current_page", "abuse"},
                  {"locked", std::move(locked)},
                  {"counters", std::move(counters)},
                  {"log_rows", log_rows(page)},
                  {"log_total", page.total},
                  {"log_offset", offset},
                  {"log_page_size", LOG_PAGE_SIZE}};
  const json notes = messages::page_messages(messages::Page::abuse, query);
  context["flash_msg"] = notes["flash_msg"];
  context["error_msg"] = notes["error_msg"];
  // What the template cannot compute: the rows shown and the neighbouring pages.
  const auto shown = static_cast<std::int64_t>(page.entries.size());
  context["log_shown"] = shown > 0;
  // Rows are counted from 1 for the reader. If a page held 50 rows, offset 50 with 20 entries
  // would show 51 to 70; past the end the first is 0 and log_shown is false.
  context["log_first"] = shown > 0 ? offset + 1 : 0;
  context["log_last"] = offset + shown;
  context["log_has_newer"] = offset > 0;
  // An offset typed by hand need not be a multiple of the page size; one smaller than a page leads
  // back to 0 and not below it.
  context["log_newer_offset"] = std::max<std::int64_t>(offset - LOG_PAGE_SIZE, 0);
  // Compared with the total and not with the rows shown, so a full last page offers no empty page
  // after it.
  context["log_has_older"] = offset + LOG_PAGE_SIZE < page.total;
  context["log_older_offset"] = offset + LOG_PAGE_SIZE;
  return context;
}

std::string abuse_unlock(std::string_view key, const ClientIp& ip) {
  return remove_row(key, "abuse.unlock", "unlocked", ip);
}

std::string abuse_reset(std::string_view key, const ClientIp& ip) {
  return remove_row(key, "abuse.reset", "reset", ip);
}

std::string abuse_manual_lock(std::string_view identifier, std::string_view lock_minutes,
                              const ClientIp& ip) {
  const std::optional<std::string> key = normalize_abuse_key(identifier);
  if (!key) return "/abuse?error=bad_identifier";
  // Text that is no number becomes 0 and is refused by the range check below, with the same error
  // as a duration out of range.
  const std::int64_t minutes = text::parse_int(lock_minutes).value_or(0);
  if (minutes < 1 || minutes > MAX_LOCK_MINUTES) return "/abuse?error=bad_duration";
  std::int64_t locked_until = 0;
  try {
    // The throttle works out the end of the lock and returns it, so the audit entry below records
    // the moment really set and not one computed again here.
    locked_until = abuse::manual_lock_or_throw(*key, minutes, "owner");
  } catch (const std::exception& e) {
    logger()->error("abuse.manual_lock failed for {}: {}", *key, e.what());
    return "/abuse?error=server";
  }
  audit::audit_log(ip, "abuse.manual_lock", "abuse", *key,
                   {{"lock_minutes", minutes}, {"locked_until_unix", locked_until}});
  return "/abuse?flash=manual_lock";
}

}  // namespace taluvex::admin::abuse_admin
