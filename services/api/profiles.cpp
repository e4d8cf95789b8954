/*
 * Answers a board's profile print and set from the guest_grants store, within one segment. Print
 * takes the write connection even for a plain listing, as a lookup by name may add a row; each
 * profile becomes one sentence, and "!done" closes the reply. Set translates the attributes it
 * knows into columns and updates the profile by its id.
 */
#include "api/profiles.hpp"

#include <vector>

#include "api/logger.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"

namespace taluvex::api {

namespace gg = guest_grants;

namespace {

// The attribute's name on the wire, then its column. profile_set passes over attributes not listed
// here without an error.
constexpr const char* PROFILE_SET_COLUMNS[][2] = {
    {"rate-limit", "rate_limit"},
    {"keepalive-timeout", "keepalive_timeout"},
};

}  // namespace

std::optional<std::string> profile_field_value(std::string_view field, const gg::Profile& p) {
  if (field == ".id") return p.ros_id;
  if (field == "name") return p.name;
  if (field == "rate-limit") return p.rate_limit;
  if (field == "keepalive-timeout") return p.keepalive_timeout;
  return std::nullopt;
}

Sentence profile_to_re(const gg::Profile& p, const Proplist& proplist) {
  return item_to_re(proplist, PROFILE_DEFAULT_FIELDS,
                    [&p](std::string_view field) { return profile_field_value(field, p); });
}

Reply profile_print(std::int64_t vlan, const Attrs& queries, const Proplist& proplist) {
  const auto name_q = queries.find("name");
  // Refused before the lookup, which would otherwise store the name in a new profile.
  if (name_q != queries.end() && log::has_control(name_q->second)) return control_in_name();
  std::vector<gg::Profile> rows;
  db::SharedWrite conn;
  if (name_q != queries.end()) {
    rows.push_back(gg::get_or_create_profile_in(*conn, vlan, name_q->second));
  } else {
    rows = gg::list_profiles_in(*conn, vlan);
  }
  Reply reply;
  for (const gg::Profile& p : rows) reply.push_back(profile_to_re(p, proplist));
  reply.push_back({"!done"});
  return reply;
}

Reply profile_set(std::int64_t vlan, const Attrs& attrs) {
  const std::string id = attr(attrs, ".id");
  if (id.empty()) return trap("no such item");
  gg::NamedValues fields;
  std::vector<std::string> columns;
  for (const auto& [attribute, column] : PROFILE_SET_COLUMNS) {
    const auto it = attrs.find(attribute);
    if (it == attrs.end()) continue;
    fields.emplace_back(column, it->second);
    columns.emplace_back(column);
  }
  {
    // The block ends conn's life before the log line is written.
    db::SharedWrite conn;
    if (!gg::update_profile_by_ros_id_in(*conn, vlan, id, fields)) {
      return trap("no such item (" + id + ")");
    }
  }
  // Only the names of the columns are logged, not the values sent; the id is the board's own text,
  // so its control characters are escaped.
  logger()->info("api: profile/set vlan={} id={} {}", vlan, text::escape_controls(id),
                 column_list(columns));
  return done();
}

}  // namespace taluvex::api
