// The pages' message tables and how each page turns its query into notices.
#include "admin/frame/messages.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "admin/frame/network_outcome.hpp"

namespace msg = taluvex::admin::messages;
using msg::Page;
using msg::Query;
using nlohmann::json;

namespace {

// Copies the table's keys into a set, which drops repeats. The tests lean on that: a table of 5
// rows with one key used twice still has 5 entries but gives a set of 4. Each key is stored as a
// std::string of its own, so the set does not depend on the table's storage.
std::set<std::string> keys(const msg::MessageTable& table) {
  std::set<std::string> out;
  for (const auto& [key, text] : table.entries()) out.emplace(key);
  return out;
}

// A segment saved whose interface is not up: what the box does about it, and no blame on the
// switch (the box makes its VLAN interface whatever the switch does).
const char* const SEG_ADDED_IFACE_DOWN =
    "Segment saved, but its VLAN interface did not come up: nobody on this segment is served "
    "until it does. Its DHCP and firewall rules are in place; the box tries again whenever "
    "taluvex-portal starts and whenever a segment is added, removed or has its addresses or caps "
    "set. Its card below says so while the interface is not up.";

}  // namespace

// Pins the row count of each table, so adding or removing a message means changing its number here
// as well. The count catches a lost or extra row and the set of keys catches a repeated one;
// neither check does the other's work.
TEST(MessageTables, HoldTheirKeysOnceEach) {
  // The flash table and the error table of one area sit side by side on a line, flash first. The
  // table is a reference, so the checks read the rows where they are rather than in a copy.
  const struct Case {
    const msg::MessageTable& table;
    std::size_t rows;
  } cases[] = {
      {msg::VOUCHER_FLASH_MESSAGES(), 5},        {msg::VOUCHER_ERROR_MESSAGES(), 14},
      {msg::RATE_FLASH_MESSAGES(), 4},           {msg::RATE_ERROR_MESSAGES(), 8},
      {msg::COLLECTION_FLASH_MESSAGES(), 1},     {msg::COLLECTION_ERROR_MESSAGES(), 3},
      {msg::PPPOE_FLASH_MESSAGES(), 8},          {msg::PPPOE_ERROR_MESSAGES(), 11},
      {msg::SYSTEM_FLASH_MESSAGES(), 53},        {msg::SYSTEM_ERROR_MESSAGES(), 97},
      {msg::CUSTOMIZATION_FLASH_MESSAGES(), 6},  {msg::CUSTOMIZATION_ERROR_MESSAGES(), 9},
      {msg::ABUSE_FLASH_MESSAGES(), 3},          {msg::ABUSE_ERROR_MESSAGES(), 4},
  };
  // The checks are EXPECT, not ASSERT, so one wrong table does not keep the later ones from being
  // checked, and a single run shows each count that has to change.
  for (const Case& c : cases) {
    EXPECT_EQ(c.table.entries().size(), c.rows);
    // Compared with the expected number rather than with entries().size(): if one row were
    // replaced by a second row of an existing key, the line above would still pass with the old
    // count, and this one would come out one short.
    EXPECT_EQ(keys(c.table).size(), c.rows);  // no key twice
    // An empty text could not be told from a missing one on the network page, which gives "" as
    // its message when the key is unknown. The key is printed because an empty text says nothing
    // about which row it came from.
    for (const auto& [key, text] : c.table.entries()) EXPECT_FALSE(text.empty()) << key;
  }
  // A key belongs to only one of the two system tables. A route that sends an error's key under
  // flash, or the other way round, therefore finds no text there instead of showing a failure as a
  // success. This is asked of the system tables only; the other pairs are not compared.
  for (const std::string& key : keys(msg::SYSTEM_FLASH_MESSAGES())) {
    EXPECT_FALSE(keys(msg::SYSTEM_ERROR_MESSAGES()).contains(key)) << key;
  }
}

// Compares a selection of texts word for word, so rewording one of them means editing it here too.
// Rows not listed are checked in this file for being present and not empty, and some of them again
// through the page cases further down. For the texts built from constants, a changed constant
// shows up here: with another size limit, the "max 1024 KB" of too_large would no longer match.
TEST(MessageTables, HoldTheTexts) {
  // Each case names its table because a key alone does not settle the text: "server" is "Could not
  // record the collection. Try again." among the collection errors, but the vouchers page turns
  // the same key into "Server error. Try again." Holding the text as std::string makes the
  // comparison go by characters; two const char* would be compared by address.
  const struct Case {
    const msg::MessageTable& table;
    std::string key;
    std::string text;
  } cases[] = {
      {msg::VOUCHER_ERROR_MESSAGES(), "invalid_price", "Price must be a non-negative integer (\u20b1)."},
      {msg::VOUCHER_ERROR_MESSAGES(), "code_invalid",
       "Custom code must be exactly 8 letters/numbers (A\u2013Z, 0\u20139)."},
      {msg::RATE_ERROR_MESSAGES(), "invalid_minutes", "Minutes must be a positive integer."},
      {msg::COLLECTION_ERROR_MESSAGES(), "server", "Could not record the collection. Try again."},
      {msg::PPPOE_FLASH_MESSAGES(), "account_suspended",
       "PPPoE account suspended \u2014 its sessions are dropped."},
      {msg::PPPOE_ERROR_MESSAGES(), "not_found", "PPPoE account not found."},
      {msg::CUSTOMIZATION_FLASH_MESSAGES(), "banner_deleted",
       "Banner removed \u2014 portal falls back to the Taluvex logo."},
      {msg::ABUSE_ERROR_MESSAGES(), "bad_identifier",
       "Identifier must be a MAC (aa:bb:cc:dd:ee:ff) or IPv4 (10.0.10.x)."},
      {msg::SYSTEM_FLASH_MESSAGES(), "rebooting",
       "Rebooting now \u2014 give it 30\u201360 seconds, then refresh."},
      {msg::SYSTEM_ERROR_MESSAGES(), "ota_check_failed",
       "Could not check for updates. The reason is under Updates below."},
      {msg::SYSTEM_ERROR_MESSAGES(), "ota_install_failed",
       "The update could not be started, so nothing was installed. Check journalctl."},
      // The network page's wording of these two.
      {msg::SYSTEM_FLASH_MESSAGES(), "walled_garden_saved",
       "Walled-garden settings saved. The listed domains are reachable from the hotspot without "
       "a voucher (or disabled, as set)."},
      {msg::SYSTEM_FLASH_MESSAGES(), "seg_centralize_on",
       "Voucher centralization turned ON for this segment. New vouchers minted by its ESP will be "
       "stored in the VOr vouchers table and usable on every segment. The ESP still reports its "
       "own sale to the vendor cloud \u2014 no double-reporting."},
      // Acknowledgements and failures of the system pages.
      {msg::SYSTEM_FLASH_MESSAGES(), "service_restarted", "Service restarted."},
      {msg::SYSTEM_FLASH_MESSAGES(), "ota_up_to_date", "Your SBC is up to date."},
      {msg::SYSTEM_FLASH_MESSAGES(), "wan_admin_unchanged",
       "That's already the current setting \u2014 nothing to change."},
      {msg::SYSTEM_FLASH_MESSAGES(), "sv_admin_unchanged",
       "That's already the current setting \u2014 nothing to change."},
      {msg::SYSTEM_FLASH_MESSAGES(), "grant_deleted", "ESP voucher record deleted."},
      {msg::SYSTEM_FLASH_MESSAGES(), "seg_board_forgotten",
       "The segment's board is forgotten. No device is taken as its board until you take one: "
       "the devices that log in to the router API over this segment are listed on its card "
       "below."},
      {msg::SYSTEM_FLASH_MESSAGES(), "pulse_finder_not_running",
       "Pulse finder isn't running right now."},
      {msg::SYSTEM_ERROR_MESSAGES(), "gpio_save_failed",
       "Saving the new pin map to the database failed."},
      {msg::SYSTEM_ERROR_MESSAGES(), "seg_bw_apply_failed",
       "Could not apply the segment bandwidth caps. Check the audit log + journalctl."},
      {msg::SYSTEM_ERROR_MESSAGES(), "lan_iface_invalid",
       "That's not a valid port name. Pick one from the list."},
      {msg::SYSTEM_ERROR_MESSAGES(), "looper_already_running",
       "Pin looper is already running. Stop it before starting again."},
      {msg::SYSTEM_ERROR_MESSAGES(), "gpio_slot_in_use",
       "A customer is using the coin slot right now. Try again when the slot is off."},
      {msg::SYSTEM_ERROR_MESSAGES(), "gpio_coin_restarting",
       "taluvex-coin is restarting with a new pin map. Try again once it has started."},
      // Composed from the constants they name.
      {msg::SYSTEM_ERROR_MESSAGES(), "unknown_service",
       "Unknown service. Allowed: taluvex-coin, taluvex-portal, taluvex-session, taluvex-api, "
       "taluvex-admin."},
      {msg::CUSTOMIZATION_ERROR_MESSAGES(), "too_large", "File is too large (max 1024 KB)."},
  };
  // The key is printed because the texts do not identify their rows: wan_admin_unchanged and
  // sv_admin_unchanged have the same wording.
  for (const Case& c : cases) EXPECT_EQ(c.table.text(c.key), c.text) << c.key;
}

// Each case gives page_messages a page and a query and compares the whole object that comes back,
// so a name too many fails just as a wrong text does. That is how the optional names are checked:
// the network page has flash_detail or error_detail only in the cases whose query has a detail,
// beside the notice it belongs to, while the system page given a detail adds no name for it.
TEST(PageMessages, TurnTheQueryIntoEachPagesValues) {
  // What a page gives for a notice it does not have. The network and sales_sync cases expect an
  // empty string instead, and JSON keeps the two apart, so a page that swapped one for the other
  // would fail here.
  const json null = nullptr;
  // Some values need two things at once. On vouchers, flash_code repeats the query's code after
  // custom_created but stays null after revoked. On system, flash_extra takes the unit with
  // service_restarted but not with admin_restarting. On rates, add_form_error needs an error as
  // well as src=add; src alone leaves it false. The voucher form flags follow the error's key:
  // invalid_shelf marks both forms, invalid_quantity only the batch form, server neither. On
  // network, an unknown error key leaves error_msg empty but still comes back in error_key.
  const struct Case {
    Page page;
    Query query;
    json values;
  } cases[] = {
      {Page::vouchers,
       {},
       {{"flash_msg", null},
        {"error_msg", null},
        {"flash_code", null},
        {"custom_form_error", false},
        {"batch_form_error", false}}},
      {Page::vouchers,
       {{"flash", "custom_created"}, {"code", "AB12CD34"}},
       {{"flash_msg", "Custom voucher issued."},
        {"error_msg", null},
        {"flash_code", "AB12CD34"},
        {"custom_form_error", false},
        {"batch_form_error", false}}},
      {Page::vouchers,
       {{"flash", "revoked"}, {"code", "AB12CD34"}},
       {{"flash_msg", "Voucher revoked. Any active session for its MAC has been deauthorized."},
        {"error_msg", null},
        {"flash_code", null},
        {"custom_form_error", false},
        {"batch_form_error", false}}},
      {Page::vouchers,
       {{"error", "invalid_shelf"}},
       {{"flash_msg", null},
        {"error_msg", "Shelf life must be a non-negative integer."},
        {"flash_code", null},
        {"custom_form_error", true},
        {"batch_form_error", true}}},
      {Page::vouchers,
       {{"error", "invalid_quantity"}},
       {{"flash_msg", null},
        {"error_msg", "Batch quantity must be between 1 and 100."},
        {"flash_code", null},
        {"custom_form_error", false},
        {"batch_form_error", true}}},
      {Page::vouchers,
       {{"error", "server"}},
       {{"flash_msg", null},
        {"error_msg", "Server error. Try again."},
        {"flash_code", null},
        {"custom_form_error", false},
        {"batch_form_error", false}}},
      {Page::rates,
       {{"error", "duplicate"}, {"src", "add"}},
       {{"flash_msg", null},
        {"error_msg", "A rate already exists for that coin amount."},
        {"add_form_error", true}}},
      {Page::rates,
       {{"error", "locked_rate"}},
       {{"flash_msg", null},
        {"error_msg", "Locked rates cannot be deactivated or deleted."},
        {"add_form_error", false}}},
      {Page::rates, {{"src", "add"}}, {{"flash_msg", null}, {"error_msg", null}, {"add_form_error", false}}},
      {Page::rates,  // keys are matched exactly
       {{"error", "SERVER"}},
       {{"flash_msg", null}, {"error_msg", null}, {"add_form_error", false}}},
      {Page::pppoe,
       {{"error", "username_taken"}, {"src", "add"}},
       {{"flash_msg", null},
        {"error_msg", "That username is already in use."},
        {"add_form_error", true}}},
      {Page::system,
       {{"flash", "service_restarted"}, {"unit", "taluvex-portal"}},
       {{"flash_msg", "Service restarted."}, {"error_msg", null}, {"flash_extra", "taluvex-portal"}}},
      {Page::system,
       {{"flash", "admin_restarting"}, {"unit", "taluvex-portal"}},
       {{"flash_msg", "Admin is restarting itself \u2014 this page will reload shortly."},
        {"error_msg", null},
        {"flash_extra", null}}},
      {Page::network,
       {},
       {{"flash_msg", ""}, {"flash_failed", false}, {"error_msg", ""}, {"error_key", ""}}},
      {Page::network,
       {{"error", "no_such_key"}},
       {{"flash_msg", ""},
        {"flash_failed", false},
        {"error_msg", ""},
        {"error_key", "no_such_key"}}},
      {Page::network,  // both notices, each from its own table
       {{"flash", "seg_added_iface_down"}, {"error", "seg_overlap"}},
       {{"flash_msg", SEG_ADDED_IFACE_DOWN},
        {"flash_failed", true},
        {"error_msg",
         "That segment's subnet would overlap the main LAN subnet. Pick a different VLAN ID, or "
         "change the main LAN subnet first."},
        {"error_key", "seg_overlap"}}},
      {Page::network,  // a flash of a failure with its cause; a success flash is no failure
       {{"flash", "seg_added_iface_down"}, {"detail", "Error: no trunk"}},
       {{"flash_msg", SEG_ADDED_IFACE_DOWN},
        {"flash_failed", true},
        {"error_msg", ""},
        {"error_key", ""},
        {"flash_detail", "Error: no trunk"}}},
      {Page::network,
       {{"flash", "seg_added"}},
       {{"flash_msg",
         "Sub-vendo segment created. Its VLAN interface is up and serving DHCP. (Customers on "
         "other segments may have seen a brief re-auth blip \u2014 the main LAN and internet "
         "were unaffected.)"},
        {"flash_failed", false},
        {"error_msg", ""},
        {"error_key", ""}}},
      {Page::network,  // an error's particulars, beside its text only
       {{"error", "seg_uncollected"}, {"detail", "\u20b150"}},
       {{"flash_msg", ""},
        {"flash_failed", false},
        {"error_msg",
         "This sub-vendo's coin box still holds uncollected takings, so the segment was kept. "
         "Record its collection on the Collections page first, then delete the segment. "
         "Uncollected:"},
        {"error_key", "seg_uncollected"},
        {"error_detail", "\u20b150"}}},
      {Page::system,
       {{"error", "no_such_key"}, {"detail", "the main LAN 10.0.10.0/24"}},
       {{"flash_msg", null}, {"error_msg", null}, {"flash_extra", null}}},
      {Page::esp_vouchers,  // the four pages share one table
       {{"flash", "gpio_saved"}},
       {{"flash_msg", "GPIO pin map saved. taluvex-coin restarted with the new pins."},
        {"error_msg", null}}},
      {Page::gpio_tools,
       {{"error", "gpio_busy_finder"}},
       {{"flash_msg", null},
        {"error_msg",
         "Pulse Pin Finder is currently listening. Stop it before starting another GPIO tool."}}},
      {Page::collections,
       {{"flash", "collected"}},
       {{"flash_msg", "Collection recorded. This device's uncollected total starts from zero."},
        {"error_msg", null}}},
      {Page::customization,
       {{"error", "not_found"}},  // another page's key
       {{"flash_msg", null}, {"error_msg", null}}},
      {Page::abuse, {{"flash", "reset"}}, {{"flash_msg", "Counter reset."}, {"error_msg", null}}},
      {Page::sales_sync, {{"flash", "collected"}}, {{"flash_msg", ""}, {"error_msg", ""}}},
  };
  // The cases share nothing, so their order is free and a new one can go beside the others of its
  // page. The sales_sync case uses a flash key that the collections page does have a text for,
  // which shows that the page, not the key alone, decides whether there is a notice.
  for (const Case& c : cases) {
    // JSON objects compare by name and value, so the order in which a case lists its names does
    // not matter. The query is printed as JSON to tell the cases apart, since the table has
    // several for the same page.
    EXPECT_EQ(msg::page_messages(c.page, c.query), c.values) << json(c.query).dump();
  }
}

// A route's outcome that a test compares shows, when the comparison fails, which answer came
// back.
TEST(Outcome, PrintsAsTheAnswerItIs) {
  namespace net = taluvex::admin::network;
  // PrintToString goes through the same printer that EXPECT_EQ uses in its failure message. For a
  // type without a printer, GoogleTest falls back to dumping its bytes, which would not tell a
  // flash from an error. With no detail, the key stands alone, without empty brackets.
  EXPECT_EQ(::testing::PrintToString(net::flash("service_restarted")), "flash service_restarted");
  // The detail follows the key in brackets, so two errors with the same key but different
  // particulars can be told apart in a failure.
  EXPECT_EQ(::testing::PrintToString(net::error("lan_collision", "10.0.10.0/24")),
            "error lan_collision (10.0.10.0/24)");
  // A page answer prints its template name and then its values as compact JSON, without spaces.
  // The raw string lets the quotes of that JSON stand unescaped.
  EXPECT_EQ(::testing::PrintToString(net::page("network_confirm", {{"subnet", "10.0.20.0/24"}})),
            R"(page network_confirm {"subnet":"10.0.20.0/24"})");
}
