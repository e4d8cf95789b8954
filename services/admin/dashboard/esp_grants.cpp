/*
 * Shows the access grants of the sub-vendo boards as a filtered, paged list and carries out their
 * disconnect, delete and clear actions. For the list, load_page cleans the query values and
 * fetches one page, and page_values turns that into template values. For disconnect and delete,
 * the grant's record is changed first; then deauth_without_gate reads what other sessions still
 * hold and hands it to deauth_grant, which takes the device out of the firewall and shaper. That
 * order matters: read earlier, the grant being ended could count as a holder of its own MAC and
 * address.
 */
#include "admin/dashboard/esp_grants.hpp"

#include <algorithm>
#include <array>

#include "admin/frame/admin.hpp"
#include "admin/frame/page.hpp"
#include "common/base/db.hpp"
#include "common/base/mac.hpp"
#include "common/base/text.hpp"
#include "common/firewall/conntrack.hpp"
#include "common/firewall/nft.hpp"
#include "common/firewall/tc.hpp"

namespace taluvex::admin::esp_grants {

namespace {

// Matched by index with LABELS: page_values pairs the two, so both need the same length and order.
// A status added here also needs a branch in count_for, or its button shows the count of all
// grants.
constexpr std::array<const char*, 6> STATUSES{"all", "active", "idle", "paused", "expired",
                                              "revoked"};
constexpr std::array<const char*, 6> LABELS{"All", "Active", "Idle", "Paused", "Expired", "Revoked"};

// Falls through to the count of all grants, which serves "all" and would serve an unknown status
// as well.
std::int64_t count_for(const guest_grants::StatusCounts& counts, const std::string& status) {
  if (status == "active") return counts.active;
  if (status == "idle") return counts.idle;
  if (status == "paused") return counts.paused;
  if (status == "expired") return counts.expired;
  if (status == "revoked") return counts.revoked;
  return counts.all;
}

// Keeps "no value" apart from 0: an empty optional becomes JSON null, so a grant with 0 minutes
// remaining is still told from one without a figure.
nlohmann::json optional_int(const std::optional<std::int64_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// The device a grant went to, as its MAC and address; a grant no device has used yet has
// neither.
std::string device_of(const device_census::AnnotatedGrant& g) {
  if (g.mac.empty() && g.ip.empty()) return "not used yet";
  // At least one of the two is empty here, so joining them gives the one that is known.
  if (g.mac.empty() || g.ip.empty()) return g.mac + g.ip;
  return g.mac + " (" + g.ip + ")";
}

// Sends the device both as separate fields and as one display text. A minutes_total of 0 means no
// time limit, which has_limit spells out for the template.
nlohmann::json row_of(const device_census::AnnotatedGrant& g) {
  return {{"code", g.code},
          {"status", g.status},
          {"vlan", g.vlan},
          {"segment", g.segment},
          {"mac", g.mac},
          {"ip", g.ip},
          {"device", device_of(g)},
          {"minutes_used", g.minutes_used},
          {"minutes_total", g.minutes_total},
          {"minutes_remaining", optional_int(g.minutes_remaining)},
          {"validity_left", optional_int(g.validity_left)},
          {"created_at", g.created_at},
          {"created", g.created},
          {"has_limit", g.minutes_total > 0}};
}

}  // namespace

// Lowered before the comparison, so "Active" becomes "active", while an unlisted word becomes
// "all". The result is one of STATUSES, which lets page_values mark exactly one filter button as
// current.
std::string status_filter(const std::optional<std::string>& raw) {
  const std::string status = text::lower(raw.value_or(""));
  const bool known = std::any_of(STATUSES.begin(), STATUSES.end(),
                                 [&](const char* s) { return status == s; });
  return known ? status : "all";
}

// Trimmed before it is cut, so leading blanks do not use up the SEARCH_MAX characters.
std::string search_text(const std::optional<std::string>& raw) {
  return text::cut(text::strip(raw.value_or("")), SEARCH_MAX);
}

// A missing value, text that is no number and a negative number all end as 0.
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
  // An offset past the end, as after deletions or from an old link, moves to the last page and the
  // page is fetched again. With 120 matches and offset 500, (120 - 1) / 50 * 50 gives 100. The - 1
  // matters on exact multiples: 100 matches give 50, where 100 / 50 * 50 would give an empty page.
  // With no matches there is no page to move to, and the second query is spared.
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
  // Stays null when nothing matches, so the template can leave the pager out.
  nlohmann::json pager = nullptr;
  if (view.total > 0) {
    const std::int64_t shown = static_cast<std::int64_t>(view.page.grants.size());
    // With 120 matches and offset 100, 20 rows are shown: first is 101, last 120, previous 50, and
    // has_next is false because 150 is not below 120. The lower bound on previous covers offsets
    // that are not multiples of the page size: from offset 30 it gives 0, not -20.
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

// Handles the MAC and the address separately: a MAC kept for another session does not keep the
// address's mark and classes, and the reverse. An empty MAC skips the first half and an empty
// address ends the work after it.
void deauth_grant(const guest_grants::Grant& grant, const still_active::StillActive& still) {
  const std::string mac(text::strip(grant.mac));
  const std::string ip(text::strip(grant.client_ip));
  // The lookup uses the folded form of the MAC, so the set must hold its MACs folded too; the log
  // and the removal use the stripped one.
  if (!mac.empty() && still.macs.contains(mac::folded(mac))) {
    logger()->info("deauth {}: {} kept in the authorized set, another session still holds it",
                   grant.name, mac);
  } else if (!mac.empty()) {
    // A renewal that read the grant as active before the disconnect would put the device back
    // after the removal: the removal waits for its batch.
    const nft::RenewalHold renewals;
    // Without the lock the removal still goes ahead, after a warning. The hold lasts to the end of
    // this branch, so it covers both calls below.
    if (!renewals.held()) {
      logger()->warn("deauth {} without the renewals' lock: {}", grant.name, renewals.error());
    }
    // Authorization goes first, then the open connections; the other way round, a device still
    // authorized could open new ones in between. If the removal throws, the connections are not
    // ended either, as both share this try block.
    try {
      nft::remove_authorized_mac(mac);
      conntrack::end_device_connections({{mac, ip}}, "grant disconnected", still.ips);
    } catch (const std::exception& e) {
      logger()->warn("deauth {}: {} could not be taken out of the authorized set: {}",
                     grant.name, mac, e.what());
    }
  }
  if (ip.empty()) return;
  if (still.ips.contains(ip)) {
    logger()->info("deauth {}: {} keeps its mark and classes, another session still holds it",
                   grant.name, ip);
    return;
  }
  // The mark and the shaping class have a try block each, so a failure on the mark does not leave
  // the class behind.
  try {
    nft::remove_client_mark(ip);
  } catch (const std::exception& e) {
    logger()->debug("deauth nft mark {}: {}", ip, e.what());
  }
  try {
    tc::remove_client_class(ip, grant.vlan);
  } catch (const std::exception& e) {
    logger()->debug("deauth tc {}: {}", ip, e.what());
  }
}

}  // namespace taluvex::admin::esp_grants

namespace taluvex::admin {

namespace {

namespace eg = esp_grants;

// Passes the raw query values on; load_page does the cleaning, and the page shows the cleaned
// status, search and offset.
web::Response esp_vouchers_page(Call& call) {
  const web::Fields& query = call.request.query;
  const eg::PageView view = eg::load_page(web::field(query, "status"), web::field(query, "q"),
                                          web::field(query, "offset"));
  nlohmann::json own = eg::page_values(view);
  own["title"] = "Sub-vendo vouchers \u2014 Taluvex Admin";
  own["current_page"] = "esp_vouchers";
  return render(call, "esp-vouchers.html",
                page_context(call, messages::Page::esp_vouchers, std::move(own)));
}

// After the store's change, which holds the gate; the read of what other sessions still hold
// and the firewall and shaper commands run without it. When that read fails nothing is torn
// down: the session passes still see the grant gone.
void deauth_without_gate(Call& call, const guest_grants::Grant& grant) {
  // Named so that it lives until the function returns; an unnamed temporary would be destroyed at
  // the end of this statement.
  const web::GateRelease open(call.gate);
  still_active::StillActive still;
  try {
    SQLite::Database conn = db::open_db(true);
    still = still_active::read_still_active(conn);
  } catch (const std::exception& e) {
    logger()->warn("deauth {}: enforcement left as it is, active sessions unreadable: {}",
                   grant.name, e.what());
    return;
  }
  eg::deauth_grant(grant, still);
}

// revoke_grant returns the grant it ended, which supplies the MAC and address for the teardown. No
// match means an error page and no audit entry. The audit entry and the success message depend on
// the revocation alone: a teardown step that fails is logged and does not change them.
web::Response network_grant_disconnect(Call& call) {
  const std::int64_t vlan = call.fields.integer("vlan");
  const std::string& name = call.fields.text("name");
  const std::optional<guest_grants::Grant> grant = guest_grants::revoke_grant(vlan, name);
  if (!grant) return error(eg::PAGE, "grant_not_found");
  deauth_without_gate(call, *grant);
  audit_log(call, "network.grant.disconnect", "grant", name,
            {{"vlan", std::to_string(vlan)}, {"mac", grant->mac}});
  return flash(eg::PAGE, "grant_disconnected");
}

// Changes the stored grants and runs no firewall teardown. The audit entry is written even when
// the count is 0, with "*" standing for the whole set.
web::Response network_grants_clear_inactive(Call& call) {
  const std::int64_t n = guest_grants::delete_inactive_grants();
  audit_log(call, "network.grants.clear-inactive", "grant", std::string("*"),
            {{"count", std::to_string(n)}});
  return flash(eg::PAGE, "grants_cleared");
}

web::Response network_grant_delete(Call& call) {
  const std::int64_t vlan = call.fields.integer("vlan");
  const std::string& name = call.fields.text("name");
  // Read before the deletion, because the teardown needs its MAC, address and VLAN, which can no
  // longer be looked up afterwards.
  const std::optional<guest_grants::Grant> grant = guest_grants::get_grant_by_name(vlan, name);
  // Deleted first, so that the read of what other sessions hold no longer finds this one.
  if (!guest_grants::delete_grant(vlan, name)) return error(eg::PAGE, "grant_not_found");
  // Just a grant that was active when read is torn down; for other statuses, deletion changes the
  // record alone.
  if (grant && grant->status == "active") deauth_without_gate(call, *grant);
  audit_log(call, "network.grant.delete", "grant", name, {{"vlan", std::to_string(vlan)}});
  return flash(eg::PAGE, "grant_deleted");
}

}  // namespace

void add_esp_grants_handlers(Handlers& handlers) {
  handlers.emplace("esp_vouchers_page", esp_vouchers_page);
  handlers.emplace("network_grant_disconnect", network_grant_disconnect);
  handlers.emplace("network_grants_clear_inactive", network_grants_clear_inactive);
  handlers.emplace("network_grant_delete", network_grant_delete);
}

}  // namespace taluvex::admin
