// The coin collections page: what should be in every coin box now, the book of past
// collections, and the post that marks a box emptied (optionally with the coins counted).
#include <fmt/format.h>

#include <optional>
#include <string>

#include "admin/frame/admin.hpp"
#include "admin/frame/filters.hpp"
#include "admin/frame/page.hpp"
#include "admin/sales/form_bounds.hpp"
#include "admin/sales/sales_handlers.hpp"
#include "common/base/text.hpp"
#include "common/config/hardware.hpp"
#include "common/config/settings_store.hpp"
#include "common/records/cashbox_ledger.hpp"

namespace taluvex::admin {

namespace {

namespace cl = cashbox_ledger;
constexpr const char* PAGE = "/collections";
constexpr std::int64_t HISTORY_LIMIT = 60;

nlohmann::json totals_json(const std::optional<cl::Totals>& t) {
  // Totals that are absent become null, which the page can tell from totals of zero.
  if (!t) return nullptr;
  return {{"coins", t->coins},
          {"coin_pesos", t->coin_pesos},
          {"custom_pesos", t->custom_pesos},
          {"sales", t->sales},
          {"in_box", t->in_box()}};
}

template <typename T>
nlohmann::json or_null(const std::optional<T>& v) {
  // Keeps an absent number apart from 0: a count of 0 coins stays 0, no count becomes null.
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Coins as the page writes every amount: "₱7", and with its sign where it is a difference,
// "+₱1" or "-₱3"; none stays none.
nlohmann::json coins_text(const std::optional<std::int64_t>& coins, bool difference = false) {
  if (!coins) return nullptr;
  // The minus is written for plain amounts too, the plus only for a difference above zero, so a
  // difference of 0 reads "₱0". The sign stands before the currency sign, which is why the number
  // itself is made positive in the next line.
  const char* sign = *coins < 0 ? "-" : (difference && *coins > 0 ? "+" : "");
  return fmt::format("{}\u20b1{}", sign, *coins < 0 ? -*coins : *coins);
}

// A count the page mentions only when there is one.
nlohmann::json unless_zero(std::int64_t n) {
  return n != 0 ? nlohmann::json(n) : nlohmann::json(nullptr);
}

// Absent parts of the box turn into null rather than into made-up figures. Where the uncollected
// totals are missing, the forfeited and under-way coins fall back to 0 and so are not mentioned at
// all.
nlohmann::json box_json(const cl::Box& box) {
  // Stays null for a box that was never emptied; collecting_since is then sent as null as well.
  nlohmann::json last = nullptr;
  if (box.last_collection) {
    last = {{"id", box.last_collection->id},
            {"collected_at", box.last_collection->collected_at},
            {"expected_coins", box.last_collection->expected_coins},
            {"counted_coins", or_null(box.last_collection->counted_coins)},
            {"note", box.last_collection->note}};
  }
  return {{"device_key", box.device_key},
          {"vlan", or_null(box.vlan)},
          {"label", box.label},
          {"centralized", or_null(box.centralized)},
          {"uses_grants", box.uses_grants},
          {"uncollected", totals_json(box.uncollected)},
          {"forfeited_coins", unless_zero(box.uncollected ? box.uncollected->forfeited() : 0)},
          {"under_way_coins", unless_zero(box.uncollected ? box.uncollected->under_way() : 0)},
          {"lifetime", totals_json(box.lifetime)},
          {"collections_read", box.collections_read},
          {"last_collection", std::move(last)},
          {"collecting_since",
           box.last_collection ? nlohmann::json(box.collecting_since) : nlohmann::json(nullptr)}};
}

// A server has no coin slot of its own: its row is a coin box only once it took coins (as a
// vendo before) or was emptied. Its custom vouchers still count in the page's totals. A figure
// that could not be read hides nothing: the row is left to say so, as coins the operator has
// yet to collect may lie behind it.
bool no_slot_of_its_own(const cl::Box& box, bool server) {
  return server && box.device_key == cl::OPI_KEY && !box.last_collection && box.lifetime &&
         box.lifetime->in_box() == 0 && box.uncollected;
}

// One pass over the boxes adds up the page's totals, gathers the labels and picks the rows to
// show. The sums are taken before the row is filtered, so a box left out of the list still counts
// in them.
web::Response collections_page(Call& call) {
  const std::vector<cl::Box> boxes = cl::list_devices();
  const bool server = settings_store::device_role() == hardware::ROLE_SERVER;
  std::int64_t uncollected = 0;
  std::int64_t forfeited = 0;
  std::int64_t under_way = 0;
  std::int64_t lifetime = 0;
  std::int64_t custom = 0;
  nlohmann::json devices = nlohmann::json::array();
  nlohmann::json labels = nlohmann::json::object();
  for (const cl::Box& box : boxes) {
    // A box without readable totals adds nothing, so the sums cover the boxes that could be read.
    // The lifetime figure is checked on its own below, as one may be present without the other.
    if (box.uncollected) {
      uncollected += box.uncollected->in_box();
      forfeited += box.uncollected->forfeited();
      under_way += box.uncollected->under_way();
      custom += box.uncollected->custom_pesos;
    }
    if (box.lifetime) lifetime += box.lifetime->in_box();
    // Kept by device key for the history below, whose rows carry only the key.
    labels[box.device_key] = box.label;
    if (!no_slot_of_its_own(box, server)) devices.push_back(box_json(box));
  }
  // Taken now because devices is moved into the page's values further down. It counts the rows
  // shown: of three boxes with one left out, it is 2.
  const std::int64_t listed = static_cast<std::int64_t>(devices.size());
  nlohmann::json history = nlohmann::json::array();
  for (const cl::HistoryRow& row : cl::history("", HISTORY_LIMIT)) {
    // A collection from a device that is no longer listed finds no label and gets null. Amounts go
    // out both as numbers and as ready text; only the variance is written as a difference, so a
    // variance of 1 reads "+₱1" while 1 expected coin reads "₱1".
    history.push_back({{"id", row.id},
                       {"device_key", row.device_key},
                       {"label", labels.value(row.device_key, nlohmann::json(nullptr))},
                       {"collected_at", row.collected_at},
                       {"collected_time", filters::format_localtime(row.collected_at)},
                       {"period_from", row.period_from},
                       {"expected_coins", row.expected_coins},
                       {"expected_pesos", row.expected_pesos},
                       {"counted_coins", or_null(row.counted_coins)},
                       {"variance", or_null(row.variance)},
                       {"expected_text", coins_text(row.expected_coins)},
                       {"counted_text", coins_text(row.counted_coins)},
                       {"variance_text", coins_text(row.variance, true)},
                       {"note", row.note}});
  }
  nlohmann::json own = {{"title", "Coin Collection \u2014 Taluvex Admin"},
                        {"current_page", "collections"},
                        {"devices", std::move(devices)},
                        {"totals",
                         {{"uncollected_coins", uncollected},
                          {"forfeited_coins", unless_zero(forfeited)},
                          {"under_way_coins", unless_zero(under_way)},
                          {"lifetime_coins", lifetime},
                          {"custom_pesos", custom},
                          {"device_count", listed}}},
                        {"boxes_text", text::count_of(listed, "coin box", "coin boxes")},
                        {"history", std::move(history)},
                        {"labels", std::move(labels)}};
  return render(call, "collections.html",
                page_context(call, messages::Page::collections, std::move(own)));
}

bool ticked(const std::string& raw) {
  // Case and surrounding blanks do not matter: " ON " counts as ticked. An empty value, or one
  // outside these four words, counts as not ticked.
  const std::string v = text::lower(text::strip(raw));
  return v == "1" || v == "true" || v == "on" || v == "yes";
}

// Finds the posted device, checks the optional count, records the collection and then writes the
// audit row. An unknown device or a bad count returns before anything is recorded.
web::Response collections_collect(Call& call) {
  const std::string& device_key = call.fields.text("device_key");
  std::optional<cl::Box> box;
  // The boxes are read again for this post, and the totals recorded come from this reading, not
  // from the form: coins that fell after the page was loaded are part of it.
  for (cl::Box& b : cl::list_devices()) {
    if (b.device_key == device_key) {
      box = std::move(b);
      break;
    }
  }
  if (!box) return error(PAGE, "unknown_device");
  // Stays empty unless the operator chose to record a count; no count is different from a count of
  // 0, which says the box held nothing.
  std::optional<std::int64_t> counted;
  if (ticked(call.fields.text("record_count"))) {
    counted = text::parse_int(call.fields.text("counted_coins"));
    // Text that is no number is caught first, so the value is read only when there is one. 0 and
    // the maximum itself are both accepted.
    if (!counted || *counted < 0 || *counted > form_bounds::MAX_COUNTED_COINS) {
      return error(PAGE, "bad_count");
    }
  }
  const std::optional<std::int64_t> id = cl::record_collection(
      device_key, box->uncollected, box->lifetime, counted, call.fields.text("note"));
  // Without an id the post ends in an error and no audit row is written.
  if (!id) return error(PAGE, "server");
  // A collection without a count is logged with an empty counted_coins, one counted as zero with
  // "0".
  audit_log(call, "collection.record", "device", device_key,
            {{"expected_coins", std::to_string(box->uncollected->in_box())},
             {"counted_coins", counted ? std::to_string(*counted) : std::string()}});
  return flash(PAGE, "collected");
}

}  // namespace

void add_collection_handlers(Handlers& handlers) {
  handlers.emplace("collections_page", collections_page);
  handlers.emplace("collections_collect", collections_collect);
}

}  // namespace taluvex::admin
