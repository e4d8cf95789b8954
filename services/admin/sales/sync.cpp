// The sales report status page: whether the box's sales reach the reporting server, the
// outbox's sales with their delivery state (paged, filtered) and the newest contact attempts.
// It only reads.
#include <algorithm>
#include <string>

#include "admin/frame/admin.hpp"
#include "admin/frame/filters.hpp"
#include "admin/frame/page.hpp"
#include "admin/frame/words.hpp"
#include "admin/sales/sales_handlers.hpp"
#include "common/base/text.hpp"
#include "common/records/report_log.hpp"

namespace taluvex::admin {

namespace {

// The step of the previous and next links as well as the number of sales read for a page.
constexpr std::int64_t SYNC_PAGE_SIZE = 50;
constexpr std::int64_t ATTEMPTS_SHOWN = 60;

// Words for the trigger names found in the attempts. The page gets the whole table too, under
// trigger_labels.
nlohmann::json trigger_labels() {
  return {{"interval", "scheduled"},
          {"sales", "new sales queued"},
          {"signal", "manual refresh"},
          {"retry", "retry after a failure"},
          {"startup", "vendo started"}};
}

web::Response sales_sync_page(Call& call) {
  const web::Fields& query = call.request.query;
  std::string only = text::lower(web::field(query, "only").value_or("all"));
  // An unknown filter falls back to "all", so the choice of total below and the query for the list
  // work with one of three values.
  if (only != "pending" && only != "synced") only = "all";
  // A missing, unreadable or negative offset becomes 0. Other values are kept as given, even when
  // they are not a multiple of the page size.
  std::int64_t offset =
      std::max<std::int64_t>(text::parse_int(web::field(query, "offset").value_or("0")).value_or(0), 0);
  const report_log::SalesCounts counts = report_log::sales_counts();
  // The total has to follow the filter, since the offset check and the next link are measured
  // against it.
  const std::int64_t total = only == "pending" ? counts.pending
                             : only == "synced" ? counts.synced
                                                : counts.all;
  // An offset past the end, as when pending sales were delivered since the link was made, moves to
  // the start of the last page: with 120 sales, 200 becomes floor(119 / 50) * 50 = 100. With no
  // sales, floor(-1 / 50) * 50 is -50, which max raises to 0.
  if (offset > 0 && offset >= total) {
    offset = std::max<std::int64_t>(text::floor_div(total - 1, SYNC_PAGE_SIZE) * SYNC_PAGE_SIZE, 0);
  }
  nlohmann::json sales = nlohmann::json::array();
  for (const report_log::SaleState& s : report_log::sales_with_state(SYNC_PAGE_SIZE, offset, only)) {
    sales.push_back(
        {{"event_id", s.event_id},
         {"ts_unix", s.ts_unix},
         {"time", filters::format_localtime(s.ts_unix)},
         {"code", s.code},
         {"pesos", s.pesos},
         {"minutes", s.minutes},
         {"kind", s.kind},
         {"kind_text", words::sale_source(s.kind)},
         {"acked_at", s.acked_at ? nlohmann::json(*s.acked_at) : nlohmann::json(nullptr)},
         {"synced", s.synced},
         {"tlx_id", s.tlx_id}});
  }
  const report_log::Status st = report_log::status();
  nlohmann::json attempts = nlohmann::json::array();
  const nlohmann::json labels = trigger_labels();
  for (const report_log::Attempt& a : report_log::recent(ATTEMPTS_SHOWN)) {
    // A trigger without an entry in the labels is shown under its own name, so a new one still
    // appears on the page before it is given words.
    attempts.push_back({{"id", a.id},
                        {"kind", a.kind},
                        {"trigger", a.trigger},
                        {"trigger_label", labels.value(a.trigger, a.trigger)},
                        {"first_at", a.first_at},
                        {"last_at", a.last_at},
                        {"last_time", filters::format_localtime(a.last_at)},
                        {"attempts", a.attempts},
                        {"ok", a.ok},
                        {"events_sent", a.events_sent},
                        {"events_acked", a.events_acked},
                        {"queued_after", a.queued_after},
                        {"error", a.error}});
  }
  // The page's bounds come from the rows really read, not from the page size. At offset 100 of 120
  // sales, 20 are shown: page_start is 101, page_end 120, has_next false and previous 50. An empty
  // list gives page_start 0. `next` is filled in even on the last page, so the template has to go
  // by has_next.
  const std::int64_t shown = static_cast<std::int64_t>(sales.size());
  nlohmann::json own = {
      {"title", "Sales Sync \u2014 Taluvex Admin"},
      {"current_page", "sales-sync"},
      {"state",
       {{"pending", st.pending},
        {"pending_text", text::count_of(st.pending, "sale", "sales")},
        {"synced", st.synced},
        {"oldest_pending_at", st.oldest_pending_at},
        {"last_ok_at", st.last_ok_at},
        {"last_attempt_at", st.last_attempt_at},
        {"failing", st.failing},
        {"failing_since", st.failing_since},
        {"failing_since_time", filters::format_localtime(st.failing_since)},
        {"fail_attempts", st.fail_attempts},
        {"fail_attempts_text", text::count_of(st.fail_attempts, "attempt", "attempts")},
        {"last_error", st.last_error}}},
      {"counts", {{"all", counts.all}, {"pending", counts.pending}, {"synced", counts.synced}}},
      {"only", only},
      {"sales", std::move(sales)},
      {"attempts", std::move(attempts)},
      {"trigger_labels", labels},
      {"max_rows", report_log::MAX_ROWS},
      {"offset", offset},
      {"page_size", SYNC_PAGE_SIZE},
      {"total", total},
      {"page_start", shown > 0 ? offset + 1 : 0},
      {"page_end", offset + shown},
      {"has_previous", offset > 0},
      {"previous", std::max<std::int64_t>(offset - SYNC_PAGE_SIZE, 0)},
      {"has_next", offset + shown < total},
      {"next", offset + SYNC_PAGE_SIZE}};
  return render(call, "sales-sync.html",
                page_context(call, messages::Page::sales_sync, std::move(own)));
}

}  // namespace

void add_sales_sync_handlers(Handlers& handlers) {
  handlers.emplace("sales_sync_page", sales_sync_page);
}

}  // namespace taluvex::admin
