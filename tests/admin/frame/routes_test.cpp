// The route table's own rules: every route once, in registration order, no two of one method
// that can match the same path, each path segment declared, and the values the binder hands
// a handler for a field the client left out; and the README counts them as the table does.
#include "admin/frame/routes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "built.hpp"
#include "support.hpp"

namespace routes = taluvex::admin::routes;
using routes::Access;
using routes::Kind;
using routes::Method;
using routes::Route;
using routes::Source;

namespace {

// Splits a path at its slashes and expects it to begin with one: "/rates/add" gives "rates" and
// "add". The path "/" gives a single empty segment, and a trailing slash would give an empty last
// one.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  // Starts behind the leading slash, which would otherwise put an empty segment in front of every
  // path.
  std::size_t start = 1;
  while (start <= path.size()) {
    // For the last segment find returns npos, the largest value, and min turns it into the path's
    // length.
    const std::size_t end = std::min(path.find('/', start), path.size());
    out.emplace_back(path.substr(start, end - start));
    // After the last segment this is one past the length, which ends the loop. For "/rates/add",
    // of length 10, start goes 1, 7, 11.
    start = end + 1;
  }
  return out;
}

bool is_parameter(const std::string& segment) {
  // The size check asks for at least one character between the braces, so "{}" counts as plain
  // text.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Whether some path matches both patterns: a {name} segment matches any one segment.
bool can_match_same_path(std::string_view a, std::string_view b) {
  const std::vector<std::string> sa = segments(a);
  const std::vector<std::string> sb = segments(b);
  // A parameter stands for exactly one segment, so patterns of different length have no path in
  // common.
  if (sa.size() != sb.size()) return false;
  for (std::size_t i = 0; i < sa.size(); ++i) {
    // One position where both are fixed and differ is enough to keep the patterns apart.
    // /vouchers/{code}/revoke and /vouchers/{code}/extend part at the third segment, whereas
    // /a/{x} and /{y}/b would both match /a/b.
    if (!is_parameter(sa[i]) && !is_parameter(sb[i]) && sa[i] != sb[i]) return false;
  }
  return true;
}

// Finds a row by its handler's name and returns a reference into the table. The first match is the
// only one as long as handler names are unique, which a test below checks.
const Route& route(std::string_view handler) {
  for (const Route& r : routes::ROUTES()) {
    if (r.handler == handler) return r;
  }
  // A misspelt or removed handler throws and so fails the calling test by name, instead of
  // comparing against some other row.
  throw std::out_of_range(std::string(handler));
}

// Name to default of the route's fields that have one.
std::map<std::string, std::string> defaults(std::string_view handler) {
  // A required field gets no entry, so a comparison with the whole map also shows which fields are
  // optional. An optional field whose default is empty does get one.
  std::map<std::string, std::string> out;
  for (const auto& f : route(handler).fields) {
    if (!f.required) out.emplace(f.name, f.default_value);
  }
  return out;
}

}  // namespace

// The README's map of the code says how many routes the admin has: the table's number.
TEST(RouteTable, HasAsManyRoutesAsTheReadmeSays) {
  const std::string readme =
      taluvex::testing::read_file(taluvex::testing::in_source("README.md"));
  // The matches point into readme, which therefore has to be a named string that outlives them.
  std::smatch said;
  // The two literals join into one pattern. Only the route count is captured; the port may be any
  // number.
  const std::regex count(R"(taluvex_admin, the operator's web application \(port \d+\): )"
                         R"((\d+) routes)");
  // Has to stop the test on a miss: the captured text would be empty, and stoul throws on that.
  ASSERT_TRUE(std::regex_search(readme, said, count));
  EXPECT_EQ(std::stoul(said[1].str()), routes::ROUTES().size());
}

TEST(RouteTable, HoldsEveryRouteOnceInRegistrationOrder) {
  const std::vector<Route>& table = routes::ROUTES();
  // Stops the test on another size, since the fixed index 98 below needs a table that is long
  // enough.
  ASSERT_EQ(table.size(), 113u);
  std::size_t gets = 0;
  std::set<std::string_view> handlers;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Numbers count from 1 and the index from 0, so table[98] below is route 99.
    EXPECT_EQ(table[i].number, static_cast<int>(i) + 1);
    if (table[i].method == Method::get) ++gets;
    // insert reports false for a name already present, which is how a repeated handler shows.
    EXPECT_TRUE(handlers.insert(table[i].handler).second) << table[i].handler;
    // Static files are served beside the table. A row under that prefix would compete with them.
    EXPECT_FALSE(table[i].path.starts_with("/static")) << table[i].path;
  }
  // With 73 others, the 40 GET rows make up the 113. A row whose method is changed by mistake
  // shifts both counts, while the total stays the same.
  EXPECT_EQ(gets, 40u);
  EXPECT_EQ(table.size() - gets, 73u);
  EXPECT_EQ(table.front().path, "/");
  EXPECT_EQ(table[98].handler, "about_page");
  EXPECT_EQ(table.back().handler, "wizard_done_finish");
}

TEST(RouteTable, NoTwoRoutesOfOneMethodMatchOnePath) {
  const std::vector<Route>& table = routes::ROUTES();
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Starting behind i compares each pair once and no row with itself.
    for (std::size_t j = i + 1; j < table.size(); ++j) {
      // Rows of different methods may share a path, as the page and form pairs below do.
      if (table[i].method != table[j].method) continue;
      EXPECT_FALSE(can_match_same_path(table[i].path, table[j].path))
          << table[i].path << " and " << table[j].path;
    }
  }
  // One path, two routes: a GET page and the POST of its form.
  for (const char* path : {"/login", "/wizard/hostname", "/wizard/wan", "/wizard/done"}) {
    // A set of methods, so two rows of the same method would count once and fail the check for 2.
    std::set<Method> methods;
    for (const Route& r : table) {
      if (r.path == path) methods.insert(r.method);
    }
    EXPECT_EQ(methods.size(), 2u) << path;
  }
  // The pattern has three segments and the path four, so a unit name cannot take in a slash.
  EXPECT_FALSE(can_match_same_path("/system/restart-service/{unit}",
                                   "/system/restart-service/a/b"));
}

// Checks each row's fields against its path and method, so that the binder finds every value where
// the row says it is.
TEST(RouteTable, DeclaresEachPathSegmentAndOnlyTheBodysFields) {
  for (const Route& r : routes::ROUTES()) {
    std::vector<std::string> in_path;
    for (const std::string& s : segments(r.path)) {
      // Cuts off the braces: from "{rate_id}" the eight characters in front of the last are
      // reduced to the name rate_id.
      if (is_parameter(s)) in_path.push_back(s.substr(1, s.size() - 2));
    }
    std::vector<std::string> declared;
    std::set<std::string_view> names;
    for (const auto& f : r.fields) {
      // One name may appear once in a row, even when the two uses would come from different
      // sources.
      EXPECT_TRUE(names.insert(f.name).second) << r.path << " " << f.name;
      if (f.source == Source::path) {
        declared.emplace_back(f.name);
        // A path that matched has a value for each of its segments, so a path field has no use for
        // a default.
        EXPECT_TRUE(f.required);
      }
      if (f.source == Source::query) {
        // Values in the query are for GET rows alone. Together with the next check this means that
        // each method has one place for its fields besides the path.
        EXPECT_EQ(r.method, Method::get) << r.path;
      }
      if (f.source == Source::form || f.source == Source::file) {
        EXPECT_EQ(r.method, Method::post) << r.path;
      }
      if (f.required) {
        // A default on a required field could never be used and would suggest that the field may
        // be left out.
        EXPECT_TRUE(f.default_value.empty()) << r.path << " " << f.name;
      }
    }
    // The two lists are compared as vectors, so a missing, an extra and a swapped path field all
    // fail.
    EXPECT_EQ(declared, in_path) << r.path;
  }
}

// Derives the expected access from a row's number or the start of its path, and compares it with
// what the table states. The route by route list in the next test is independent of these rules.
TEST(RouteTable, SaysWhoMayCallEachRoute) {
  std::map<Access, int> count;
  for (const Route& r : routes::ROUTES()) {
    ++count[r.access];
    // The five entry routes are known by their number only. This test has to come first, as their
    // paths would otherwise fall through to the page rule.
    if (r.number <= 5) {
      EXPECT_EQ(r.access, Access::open) << r.path;
    } else if (r.path.starts_with("/api/")) {
      EXPECT_EQ(r.access, Access::json) << r.path;
    } else if (r.path.starts_with("/wizard")) {
      EXPECT_EQ(r.access, Access::wizard) << r.path;
    } else {
      EXPECT_EQ(r.access, Access::page) << r.path;
    }
    // The rows expected not to be gated are listed here, routes 6 to 14 by number and the others
    // by handler. A new row that is not added to the list is expected to be gated, and inserting
    // one among the first 14 shifts the range.
    const bool reads_only = (r.number >= 6 && r.number <= 14) ||
                            r.handler == "esp_vouchers_page" ||
                            r.handler == "api_network_remote_vendos" ||
                            r.handler == "network_page" ||
                            r.handler == "system_gpio_looper_state" ||
                            r.handler == "system_pulse_finder_state" ||
                            r.handler == "vouchers_page" || r.handler == "vouchers_print" ||
                            r.handler == "rates_page" || r.handler == "sales_page" ||
                            r.handler == "sales_export" || r.handler == "audit_page" ||
                            r.handler == "audit_export" || r.handler == "collections_page" ||
                            r.handler == "sales_sync_page" || r.handler == "system_page";
    EXPECT_EQ(r.gated, !reads_only) << r.path;
  }
  // The counts catch a row that moves between prefixes. 5 open, 14 wizard and 10 JSON rows leave
  // 84 of the 113 as pages.
  EXPECT_EQ(count[Access::open], 5);
  EXPECT_EQ(count[Access::wizard], 14);
  EXPECT_EQ(count[Access::json], 10);
  EXPECT_EQ(route("about_page").access, Access::page);
}

// Who may call each route, pinned route by route: a change of any row's access, or a row added
// without its access pinned here, shows in this test before it reaches a box.
TEST(RouteTable, PinsTheAccessOfEveryRoute) {
  // Keyed by access and then by method and path, because a page and its form share a path. Handler
  // names play no part here.
  const std::map<Access, std::set<std::string>> pinned{
      {Access::open, {"GET /", "GET /login", "POST /login/setup", "POST /login", "POST /logout"}},
      {Access::json,
       {"GET /api/wan-throughput", "GET /api/network-status", "GET /api/traffic",
        "GET /api/history", "GET /api/stats", "GET /api/network/devices",
        "GET /api/network/sub-vendos", "POST /api/network/rosapi-password",
        "GET /api/system/gpio-looper-state", "GET /api/system/pulse-finder-state"}},
      {Access::wizard,
       {"GET /wizard", "GET /wizard/welcome", "POST /wizard/welcome/setup",
        "POST /wizard/welcome/login", "POST /wizard/welcome/change", "POST /wizard/welcome/keep",
        "GET /wizard/hostname", "POST /wizard/hostname", "GET /wizard/wan", "POST /wizard/wan",
        "GET /wizard/test", "POST /wizard/test/skip", "GET /wizard/done", "POST /wizard/done"}},
      {Access::page,
       {"GET /dashboard",
        "GET /traffic",
        "POST /network/grant/disconnect",
        "POST /network/grants/clear-inactive",
        "POST /network/grant/delete",
        "GET /esp-vouchers",
        "GET /network",
        "GET /vouchers",
        "POST /vouchers/{code}/revoke",
        "POST /vouchers/custom",
        "POST /vouchers/batch",
        "GET /vouchers/print",
        "POST /vouchers/{code}/extend",
        "GET /rates",
        "POST /rates/add",
        "POST /rates/{rate_id}/edit",
        "POST /rates/{rate_id}/toggle",
        "POST /rates/{rate_id}/delete",
        "GET /pppoe",
        "POST /pppoe/config",
        "POST /pppoe/account/add",
        "POST /pppoe/account/{account_id}/edit",
        "POST /pppoe/account/{account_id}/toggle",
        "POST /pppoe/account/{account_id}/delete",
        "GET /sales-sync",
        "GET /collections",
        "POST /collections/collect",
        "GET /sales",
        "GET /sales/export.csv",
        "GET /audit",
        "GET /audit/export.csv",
        "POST /system/check-updates",
        "POST /system/install-update",
        "GET /system",
        "GET /system/gpio-tools",
        "POST /system/reboot",
        "POST /system/restart-service/{unit}",
        "POST /system/wan",
        "POST /system/timezone",
        "POST /system/wan-admin",
        "POST /system/sub-vendo-admin",
        "POST /system/dns",
        "POST /network/api-credentials",
        "POST /network/walled-garden",
        "POST /system/lan-subnet",
        "POST /system/lan-subnet/confirm",
        "POST /network/lan-iface",
        "POST /network/lan-iface/confirm",
        "POST /system/lan-subnet/revert",
        "POST /system/dhcp-pool",
        "POST /network/reservation/add",
        "POST /network/reservation/pin",
        "POST /network/reservation/{res_id}/edit",
        "POST /network/reservation/{res_id}/delete",
        "POST /network/lease/release",
        "POST /network/segment/add",
        "POST /network/segment/{vlan_id}/delete",
        "POST /network/segment/{vlan_id}/pool",
        "POST /network/segment/{vlan_id}/bandwidth",
        "POST /network/segment/{vlan_id}/centralize-vouchers",
        "POST /network/segment/{vlan_id}/board/take",
        "POST /network/segment/{vlan_id}/board/forget",
        "POST /system/gpio-pin-map",
        "POST /system/gpio-test",
        "POST /system/gpio-looper/start",
        "POST /system/gpio-looper/stop",
        "POST /system/pulse-finder/start",
        "POST /system/pulse-finder/stop",
        "GET /abuse",
        "POST /abuse/unlock",
        "POST /abuse/reset",
        "POST /abuse/manual-lock",
        "GET /customization",
        "GET /customization/preview",
        "GET /customization/export",
        "POST /customization/import",
        "GET /customization/banner/active",
        "GET /customization/banner/staging",
        "POST /customization/banner/upload",
        "POST /customization/banner/confirm",
        "POST /customization/banner/cancel",
        "POST /customization/banner/delete",
        "POST /customization/portal-settings",
        "GET /about"}},
  };
  // Collects what the table holds, for the check in the other direction at the end.
  std::set<std::string> seen;
  for (const Route& r : routes::ROUTES()) {
    const std::string key =
        std::string(r.method == Method::get ? "GET " : "POST ") + std::string(r.path);
    EXPECT_TRUE(seen.insert(key).second) << key;
    // Collects every group that lists the route. A route that is not pinned leaves this empty and
    // one pinned twice gives two entries, so both fail the comparison with the row's single
    // access.
    std::vector<Access> listed;
    for (const auto& [access, keys] : pinned) {
      if (keys.contains(key)) listed.push_back(access);
    }
    EXPECT_EQ(listed, std::vector<Access>{r.access}) << key;
  }
  // The loop above only sees routes that exist. This one finds pinned entries whose route was
  // removed or renamed.
  for (const auto& [access, keys] : pinned) {
    for (const std::string& key : keys) EXPECT_TRUE(seen.contains(key)) << "no route " << key;
  }
}

// Defaults are held as text, whatever the field's kind. The whole map is compared for most
// handlers, so a field that becomes required, or a new optional one, fails as well.
TEST(RouteTable, GivesTheDefaultsOfFieldsLeftOut) {
  using Defaults = std::map<std::string, std::string>;
  EXPECT_EQ(defaults("api_history"), (Defaults{{"range", "1h"}}));
  EXPECT_EQ(defaults("api_stats"), (Defaults{{"range", "7d"}}));
  EXPECT_EQ(defaults("system_dhcp_pool"), (Defaults{{"lease_hours", "12"}}));
  // An empty default is still an entry: line and value may be left out, and then count as empty
  // text.
  EXPECT_EQ(defaults("system_gpio_test"),
            (Defaults{{"line", ""}, {"value", ""}, {"duration_secs", "3"}}));
  EXPECT_EQ(defaults("system_dns"), (Defaults{{"preset", "google"}, {"custom_ips", ""}}));
  // The fields minutes and validity_minutes are missing from this map because they are required.
  EXPECT_EQ(defaults("vouchers_custom"),
            (Defaults{{"shelf_life_minutes", "0"}, {"paid_pesos", "0"}, {"code", ""}}));
  EXPECT_EQ(defaults("pppoe_account_add"),
            (Defaults{{"down_mbps", "0"}, {"up_mbps", "0"}, {"expires_date", ""}}));
  // Only the four units are looked at here. at throws when one of them has no default, so a unit
  // made required cannot pass unseen.
  const Defaults bandwidth = defaults("network_segment_bandwidth");
  for (const char* unit : {"per_client_down_unit", "per_client_up_unit", "total_down_unit",
                           "total_up_unit"}) {
    EXPECT_EQ(bandwidth.at(unit), "kbps") << unit;
  }

  const Route& settings = route("customization_portal_settings");
  // Both counts are 24. The first covers the fields as declared, the second the ones with a
  // default, and only if they agree is every field optional.
  ASSERT_EQ(settings.fields.size(), 24u);
  const Defaults portal = defaults("customization_portal_settings");
  EXPECT_EQ(portal.size(), 24u);  // none is required
  EXPECT_EQ(portal.at("section"), "portal");
  EXPECT_EQ(portal.at("portal_bandwidth_total_wan_up_value"), "0");
  EXPECT_EQ(portal.at("portal_bandwidth_per_client_down_unit"), "kbps");
  EXPECT_EQ(portal.at("portal_abuse_lock_max_minutes"), "");
}

// Gathers the whole-number and file fields of all rows by handler and compares the complete maps,
// so a field that gains or loses its kind shows even in a handler that is not listed.
TEST(RouteTable, TypesTheWholeNumbersTheBinderChecks) {
  std::map<std::string, std::vector<std::string>> integers;
  std::map<std::string, std::vector<std::string>> files;
  for (const Route& r : routes::ROUTES()) {
    for (const auto& f : r.fields) {
      // Names are added in the order the row declares them, and the lists below must keep that
      // order. Handlers without such a field get no entry at all.
      if (f.kind == Kind::integer) integers[std::string(r.handler)].emplace_back(f.name);
      if (f.source == Source::file) files[std::string(r.handler)].emplace_back(f.name);
    }
  }
  using Names = std::map<std::string, std::vector<std::string>>;
  // A number that is missing here is not checked by the binder as one: lease_hours of
  // system_dhcp_pool has the default 12 but is not of the integer kind.
  EXPECT_EQ(integers,
            (Names{
                {"vouchers_custom", {"minutes", "validity_minutes", "shelf_life_minutes", "paid_pesos"}},
                {"vouchers_batch",
                 {"quantity", "minutes", "validity_minutes", "shelf_life_minutes", "face_value_pesos"}},
                {"vouchers_extend", {"minutes", "validity_minutes", "paid_pesos"}},
                {"rates_add", {"coins", "minutes", "validity_minutes"}},
                {"rates_edit", {"rate_id", "minutes", "validity_minutes"}},
                {"rates_toggle", {"rate_id"}},
                {"rates_delete", {"rate_id"}},
                {"pppoe_account_edit", {"account_id"}},
                {"pppoe_account_toggle", {"account_id"}},
                {"pppoe_account_delete", {"account_id"}},
                {"network_grant_disconnect", {"vlan"}},
                {"network_grant_delete", {"vlan"}},
                {"network_res_edit", {"res_id"}},
                {"network_res_delete", {"res_id"}},
                {"network_segment_delete", {"vlan_id"}},
                {"network_segment_pool", {"vlan_id"}},
                {"network_segment_bandwidth", {"vlan_id"}},
                {"network_segment_centralize", {"vlan_id"}},
                {"network_segment_board_take", {"vlan_id"}},
                {"network_segment_board_forget", {"vlan_id"}},
            }));
  // The two uploads each take one file.
  EXPECT_EQ(files, (Names{{"customization_import", {"profile"}},
                          {"customization_banner_upload", {"banner"}}}));
}
