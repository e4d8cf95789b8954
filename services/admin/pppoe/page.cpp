/*
 * Builds the values the PPPoE page shows and ties the web handlers to the functions that do the
 * work. A page request probes the service with the gate released, then reads settings and accounts
 * with the gate held again. A post passes its form fields to one of those functions and gets an
 * Outcome, which answer turns into a redirect. The PPPoE settings and walled garden posts do their
 * network work inside a NetworkTurn that ends before the redirect is built, while the account
 * posts release the gate just for the reload.
 */
#include "admin/pppoe/page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "admin/frame/admin.hpp"
#include "admin/frame/handlers.hpp"
#include "admin/frame/page.hpp"
#include "admin/network/lock.hpp"
#include "admin/network/portal_restart.hpp"
#include "admin/pppoe/accounts.hpp"
#include "admin/pppoe/router_access.hpp"
#include "admin/pppoe/settings.hpp"
#include "common/base/clock.hpp"
#include "common/base/command.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "common/subscribers/subscriber_link.hpp"

namespace taluvex::admin::pppoe {

namespace sa = subscriber_accounts;
namespace sl = subscriber_link;

// The way back from expiry_from_date: 1704470399 plus 28800 is 1704499199, which falls in the day
// of 2024-01-05, so an unchanged edit form posts the same date again.
std::string date_str(std::optional<std::int64_t> expires_at) {
  using namespace std::chrono;
  if (!expires_at || *expires_at == 0) return "";
  // Beyond these the day count below would overflow; they are far outside years 1-9999 anyway.
  constexpr std::int64_t LIMIT = std::int64_t{1} << 50;
  if (*expires_at > LIMIT || *expires_at < -LIMIT) return "";
  // Floor division keeps times before 1970 on the right day: -28801 plus 28800 is -1, which floors
  // to day -1, 1969-12-31, where plain division would give day 0, 1970-01-01.
  const std::int64_t day = text::floor_div(*expires_at + EXPIRY_OFFSET_S, 86400);
  const year_month_day date{sys_days{days{day}}};
  const int y = static_cast<int>(date.year());
  // Four digits hold just these years, and expiry_from_date takes no others back.
  if (y < 1 || y > 9999) return "";
  return fmt::format("{:04d}-{:02d}-{:02d}", y, static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::string mbps_text(std::int64_t kbps) {
  if (kbps <= 0) return "0";
  // 2500 gives "2.5" and 100000 gives "100", without trailing zeros. From a million Mbps on the
  // format switches to an exponent, as in "1e+06", which mbps_to_kbps also reads.
  return fmt::format("{:.6g}", static_cast<double>(kbps) / 1000.0);
}

std::string rate_display(std::int64_t kbps) {
  if (kbps <= 0) return "Unlimited";
  return mbps_text(kbps) + " Mbps";
}

// The service state comes in as an argument because its probe runs without the gate, while the
// settings are read here with it held.
Config read_config(bool active) {
  Config config;
  config.enabled = settings_store::flag("pppoe_enabled");
  config.vlan_id = settings_store::integer("pppoe_vlan_id");
  config.subnet = settings_store::text("pppoe_subnet");
  config.max_sessions = settings_store::integer("pppoe_max_sessions");
  config.dns = settings_store::text("pppoe_dns");
  config.server_ip = sl::server_ip();
  config.vlan_iface = sl::vlan_iface();
  config.pool_start = sl::pool_start();
  config.service_active = active;
  // max_sessions stays as stored beside this, so the page has both the configured number and the
  // one in effect.
  config.usable_sessions = std::min(config.max_sessions, sl::MAX_POOL_SESSIONS);
  return config;
}

nlohmann::json to_json(const Config& c) {
  return {{"enabled", c.enabled},       {"vlan_id", c.vlan_id},
          {"subnet", c.subnet},         {"max_sessions", c.max_sessions},
          {"dns", c.dns},               {"server_ip", c.server_ip},
          {"vlan_iface", c.vlan_iface}, {"pool_start", c.pool_start},
          {"service_active", c.service_active}, {"usable_sessions", c.usable_sessions}};
}

// "suspended" and "expired" are worked out separately, so an account can be both. Without an
// expiry, expires_at is null while expiry_date is an empty text that fits a form field.
nlohmann::json account_view(const sa::Account& a, std::int64_t now) {
  return {{"id", a.id},
          {"username", a.username},
          {"down_kbps", a.down_kbps},
          {"up_kbps", a.up_kbps},
          {"expires_at", a.expires_at ? nlohmann::json(*a.expires_at) : nlohmann::json(nullptr)},
          {"status", a.status},
          {"suspended", a.status == sa::STATUS_SUSPENDED},
          {"created_at", a.created_at},
          {"updated_at", a.updated_at},
          {"down_mbps", mbps_text(a.down_kbps)},
          {"up_mbps", mbps_text(a.up_kbps)},
          {"down_disp", rate_display(a.down_kbps)},
          {"up_disp", rate_display(a.up_kbps)},
          {"expiry_date", date_str(a.expires_at)},
          {"expired", sa::is_expired(a, now)}};
}

nlohmann::json page_context(bool active, std::int64_t now) {
  nlohmann::json accounts = nlohmann::json::array();
  // All rows are judged against the same now, so two accounts with the same expiry never differ in
  // "expired" on one page.
  for (const sa::Account& account : sa::list_accounts()) {
    accounts.push_back(account_view(account, now));
  }
  return {{"title", "PPPoE \u2014 Taluvex Admin"},
          {"current_page", "pppoe"},
          {"cfg", to_json(read_config(active))},
          {"accounts", accounts}};
}

}  // namespace taluvex::admin::pppoe

// --- the routes on the web frame ---

namespace taluvex::admin {

namespace {

using network::Outcome;

network::Caller caller_of(const Call& call) { return {audit_address(call.request)}; }

// A 303 back to the page with the outcome's key; errors of the add form say so.
web::Response answer(std::string_view path, const Outcome& outcome, bool from_add = false) {
  if (outcome.kind == Outcome::Kind::flash) return flash(path, outcome.key);
  // Returns ahead of the detail query, so an error of the add form carries src=add and no detail.
  if (from_add) return error(path, outcome.key, {{"src", "add"}});
  return error(path, outcome.key, network::detail_query(outcome));
}

web::Response pppoe_page(Call& call) {
  bool active = false;
  {
    // The inner block ends the release before page_context reads the store; widening it would run
    // those reads without the gate.
    web::GateRelease open(call.gate);
    active = pppoe::service_active();
  }
  return render(call, pppoe::PPPOE_TEMPLATE,
                page_context(call, messages::Page::pppoe,
                             pppoe::page_context(active, clock::now_unix())));
}

web::Response pppoe_config(Call& call) {
  const web::Bound& f = call.fields;
  const pppoe::ConfigForm form{f.text("pppoe_enabled"), f.text("pppoe_vlan_id"),
                               f.text("pppoe_subnet"), f.text("pppoe_max_sessions"),
                               f.text("pppoe_dns")};
  // The checks and the write come before the network turn is taken, so a refused form never waits
  // for one.
  const pppoe::Stored stored = pppoe::store_config(form);
  if (stored.refused) return answer(pppoe::PAGE_PATH, *stored.refused);
  Outcome outcome;
  {
    // The turn covers only the apply step and is given back before the redirect is built.
    NetworkTurn turn(call.gate);
    outcome = pppoe::apply_config(caller_of(call), form, stored);
  }
  return answer(pppoe::PAGE_PATH, outcome);
}

// The supervisor's probe and signal run without the gate.
pppoe::Reload reload_without_gate(Call& call) {
  // Holds call by reference, so the callback must not outlive the handler. The account functions
  // call it before they return and do not keep it.
  return [&call] {
    web::GateRelease open(call.gate);
    pppoe::signal_reload();
  };
}

// The form holds views into the bound fields, so it may be used only while the call lives. Without
// with_username the username is empty, which suits account_edit since it does not read that field.
pppoe::AccountForm account_form(const web::Bound& f, bool with_username) {
  return {with_username ? std::string_view(f.text("username")) : std::string_view(),
          f.text("password"), f.text("down_mbps"), f.text("up_mbps"), f.text("expires_date")};
}

}  // namespace

void add_pppoe_handlers(Handlers& handlers) {
  handlers.emplace("pppoe_page", pppoe_page);
  handlers.emplace("subscriber_link_save", pppoe_config);
  // The last argument of answer, true, marks this as the add form; the other account handlers
  // leave it false.
  handlers.emplace("pppoe_account_add", [](Call& call) {
    return answer(pppoe::PAGE_PATH,
                  pppoe::account_add(caller_of(call), account_form(call.fields, true),
                                     reload_without_gate(call)),
                  true);
  });
  handlers.emplace("pppoe_account_edit", [](Call& call) {
    return answer(pppoe::PAGE_PATH,
                  pppoe::account_edit(caller_of(call), call.fields.integer("account_id"),
                                      account_form(call.fields, false), reload_without_gate(call)));
  });
  handlers.emplace("pppoe_account_toggle", [](Call& call) {
    return answer(pppoe::PAGE_PATH,
                  pppoe::account_toggle(caller_of(call), call.fields.integer("account_id"),
                                        reload_without_gate(call)));
  });
  handlers.emplace("pppoe_account_delete", [](Call& call) {
    return answer(pppoe::PAGE_PATH,
                  pppoe::account_delete(caller_of(call), call.fields.integer("account_id"),
                                        reload_without_gate(call)));
  });
  // Takes no network turn: the post only stores settings and restarts no service.
  handlers.emplace("network_api_credentials", [](Call& call) {
    return answer(network::PAGE_PATH,
                  network::api_credentials(caller_of(call), call.fields.text("api_user"),
                                           call.fields.text("api_pass")));
  });
  handlers.emplace("network_walled_garden", [](Call& call) {
    Outcome outcome;
    {
      // Needed because this post rewrites and reloads dnsmasq and may empty the firewall's address
      // set.
      NetworkTurn turn(call.gate);
      outcome = network::walled_garden(caller_of(call), call.fields.text("walled_garden_enabled"),
                                       call.fields.text("walled_garden_domains"));
    }
    return answer(network::PAGE_PATH, outcome);
  });
}

}  // namespace taluvex::admin
