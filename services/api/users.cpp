/*
 * Answers the four user commands by choosing between the central vouchers and the grant store,
 * then turning the result into reply sentences. Adding and printing choose by the segment's
 * setting, while setting and removing choose by the form of the id. Input is checked before the
 * store is opened, so a refused request leaves it untouched. Printed items of a grant go through
 * grant_to_re and item_to_re, which ask user_field_value for one field at a time.
 */
#include "api/users.hpp"

#include <algorithm>

#include "api/central_vouchers.hpp"
#include "api/logger.hpp"
#include "api/uptime.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/lan/remote_vendos.hpp"

namespace taluvex::api {

namespace gg = guest_grants;

namespace {

// Attribute of user/set -> grant column.
struct SetMapping {
  const char* attribute;
  const char* column;
};
// Attributes absent from this table are ignored by user_set, name among them.
constexpr SetMapping USER_SET_MAPPING[] = {
    {"limit-uptime", "limit_uptime_s"},
    {"comment", "comment"},
    {"password", "password"},
    {"profile", "profile"},
    {"server", "server"},
    {"mac-address", "mac"},
};

}  // namespace

Reply trap(const std::string& message) { return {{"!trap", "=message=" + message}, {"!done"}}; }

Reply done() { return {{"!done"}}; }

Reply done_with_ret(const std::string& ret) { return {{"!done", "=ret=" + ret}}; }

Reply uptime_out_of_range() { return trap("failure: limit-uptime out of range"); }

Reply control_in_name() { return trap("failure: name must not contain control characters"); }

std::string attr(const Attrs& attrs, const std::string& key) {
  const auto it = attrs.find(key);
  return it == attrs.end() ? "" : it->second;
}

// Works on its own copy, so the caller's order survives the sort.
std::string column_list(std::vector<std::string> columns) {
  std::sort(columns.begin(), columns.end());
  for (std::string& c : columns) c = text::repr(c);
  return "[" + text::join(columns, ", ") + "]";
}

std::optional<std::string> user_field_value(std::string_view field, const gg::Grant& g) {
  if (field == ".id") return g.ros_id;
  if (field == "name") return g.name;
  if (field == "password") return g.password;
  if (field == "profile") return g.profile;
  if (field == "server") return g.server;
  if (field == "limit-uptime") return format_uptime(g.limit_uptime_s);
  if (field == "comment") return g.comment;
  if (field == "mac-address") return g.mac;
  // Usage and state fields get fixed answers that do not depend on the grant.
  if (field == "uptime") return "0s";
  if (field == "bytes-in" || field == "bytes-out" || field == "packets-in" ||
      field == "packets-out") {
    return "0";
  }
  if (field == "disabled" || field == "dynamic") return "false";
  return std::nullopt;
}

Sentence item_to_re(const Proplist& proplist, std::span<const char* const> defaults,
                    const std::function<std::optional<std::string>(std::string_view)>& value_of) {
  Sentence re{"!re"};
  // A field without a value is left out, but an empty value is still sent: an empty comment gives
  // "=comment=". A property list naming only unknown fields leaves a bare "!re".
  auto add = [&](std::string_view field) {
    if (const auto value = value_of(field)) re.push_back("=" + std::string(field) + "=" + *value);
  };
  if (proplist.empty()) {
    for (const char* field : defaults) add(field);
  } else {
    for (const std::string& field : proplist) add(field);
  }
  return re;
}

Sentence grant_to_re(const gg::Grant& g, const Proplist& proplist) {
  return item_to_re(proplist, USER_DEFAULT_FIELDS,
                    [&g](std::string_view field) { return user_field_value(field, g); });
}

Reply user_add(std::int64_t vlan, const Attrs& attrs) {
  // Checked ahead of the branch below, so central vouchers and grants refuse the same names.
  if (log::has_control(attr(attrs, "name"))) return control_in_name();
  if (remote_vendos::centralize_vouchers(vlan)) return user_add_centralized(vlan, attrs);
  const std::string name = attr(attrs, "name");
  if (name.empty()) return trap("missing name");
  // An absent limit-uptime arrives as empty text, which parses to 0 and not to an error.
  const std::optional<std::int64_t> limit = parse_uptime(attr(attrs, "limit-uptime"));
  if (!limit) return uptime_out_of_range();
  try {
    db::SharedWrite conn;
    gg::Grant g;
    // The inner try answers a duplicate name with a fixed text and no warning in the log; other
    // grant errors reach the outer handler, which logs them.
    try {
      g = gg::create_grant_in(*conn, vlan, name, attr(attrs, "password"), attr(attrs, "profile"),
                              attr(attrs, "server"), *limit, attr(attrs, "comment"));
    } catch (const gg::GrantExists&) {
      // The board's retry of a sale; the connection is as good as before.
      return trap("failure: already have user with this name");
    }
    logger()->info("api: user/add vlan={} name={} id={} uptime={}s", vlan,
                   text::escape_controls(name), g.ros_id, g.limit_uptime_s);
    return done_with_ret(g.ros_id);
  } catch (const gg::GrantError& e) {
    logger()->warn("api: user/add failed vlan={} name={}: {}", vlan, text::escape_controls(name),
                   text::escape_controls(e.what()));
    return trap(std::string("failure: ") + e.what());
  }
}

Reply user_print(std::int64_t vlan, const Attrs& queries, const Proplist& proplist) {
  // Only the name query narrows the listing; other queries have no effect.
  const auto name_q = queries.find("name");
  const bool centralized = remote_vendos::centralize_vouchers(vlan);
  Reply reply;
  if (name_q != queries.end()) {
    if (centralized) {
      // A voucher found by name is the whole answer. Otherwise the lookup falls through to the
      // grants, so a centralized segment still finds users stored there.
      if (const auto v = voucher_lookup_by_name(name_q->second)) {
        return {voucher_row_to_re(*v, proplist), {"!done"}};
      }
    }
    db::SharedWrite conn;
    if (const auto g = gg::get_grant_by_name_in(*conn, vlan, name_q->second)) {
      return {grant_to_re(*g, proplist), {"!done"}};
    }
    return done();
  }
  // On a centralized segment the full listing holds the vouchers first and then the segment's
  // grants, in one reply.
  if (centralized) {
    for (const VoucherSummary& v : voucher_list_for_vlan(vlan)) {
      reply.push_back(voucher_row_to_re(v, proplist));
    }
  }
  db::SharedWrite conn;
  for (const gg::Grant& g : gg::list_grants_in(*conn, vlan)) {
    reply.push_back(grant_to_re(g, proplist));
  }
  reply.push_back({"!done"});
  return reply;
}

Reply user_set(std::int64_t vlan, const Attrs& attrs) {
  const std::string id = attr(attrs, ".id");
  if (id.empty()) return trap("no such item");
  // The id alone decides the store, so a voucher id reaches the central path even if the segment
  // does not centralize now.
  if (const auto rowid = voucher_rowid_from_ros_id(id)) {
    return user_set_centralized(vlan, *rowid, attrs);
  }
  gg::NamedValues fields;
  std::vector<std::string> columns;
  for (const auto& [attribute, column] : USER_SET_MAPPING) {
    const auto it = attrs.find(attribute);
    // An absent attribute leaves its column alone, while one sent empty is passed on as an empty
    // value.
    if (it == attrs.end()) continue;
    // Compared as a string_view because == on two const char* would compare addresses.
    if (std::string_view(column) == "limit_uptime_s") {
      const std::optional<std::int64_t> seconds = parse_uptime(it->second);
      // Returns before the connection is opened, so one bad limit also drops the other changes of
      // the request.
      if (!seconds) return uptime_out_of_range();
      fields.emplace_back(column, *seconds);
    } else {
      fields.emplace_back(column, it->second);
    }
    columns.emplace_back(column);
  }
  db::SharedWrite conn;
  if (!gg::update_grant_by_ros_id_in(*conn, vlan, id, fields)) {
    return trap("no such item (" + id + ")");
  }
  // The line names the columns but not their values, which keeps a new password out of the log.
  logger()->info("api: user/set vlan={} id={} {}", vlan, text::escape_controls(id),
                 column_list(columns));
  return done();
}

Reply user_remove(std::int64_t vlan, const Attrs& attrs) {
  const std::string id = attr(attrs, ".id");
  if (id.empty()) return trap("no such item");
  if (const auto rowid = voucher_rowid_from_ros_id(id)) {
    return user_remove_centralized(vlan, *rowid);
  }
  {
    db::SharedWrite conn;
    // The result is not looked at: removing an id that matches no grant is answered with "!done"
    // as well.
    gg::delete_grant_by_ros_id_in(*conn, vlan, id);
  }
  logger()->info("api: user/remove vlan={} id={}", vlan, text::escape_controls(id));
  return done();
}

}  // namespace taluvex::api
