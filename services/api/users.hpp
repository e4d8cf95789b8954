// The board's hotspot users: add, print, set and remove, as access grants of the board's
// segment, or as central vouchers on a segment that centralizes them. Every answer is a whole
// reply; store errors other than the ones named here pass to the caller.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/wire.hpp"
#include "common/access/guest_grants.hpp"

namespace taluvex::api {

using Proplist = std::vector<std::string>;

inline constexpr std::array<const char*, 5> USER_DEFAULT_FIELDS = {".id", "name", "profile",
                                                                   "limit-uptime", "comment"};

// The two-sentence answers every handler gives.
Reply trap(const std::string& message);
Reply done();
Reply done_with_ret(const std::string& ret);

// The attribute's value, empty when absent.
std::string attr(const Attrs& attrs, const std::string& key);

// One "!re" sentence of an item: "=field=value" for each field of the property list (the
// defaults when it is empty) that has a value, in order, repeats included.
Sentence item_to_re(const Proplist& proplist, std::span<const char* const> defaults,
                    const std::function<std::optional<std::string>(std::string_view)>& value_of);

// The printed value of one user field of a grant-shaped record; none leaves the field out.
std::optional<std::string> user_field_value(std::string_view field, const guest_grants::Grant& g);
Sentence grant_to_re(const guest_grants::Grant& g, const Proplist& proplist);

// A limit-uptime whose seconds do not fit in 64 bits.
Reply uptime_out_of_range();

// A name with a control character (log::has_control), refused before anything is stored:
// a name is shown in log lines and pages long after the board sent it.
Reply control_in_name();

Reply user_add(std::int64_t vlan, const Attrs& attrs);
Reply user_print(std::int64_t vlan, const Attrs& queries, const Proplist& proplist);
Reply user_set(std::int64_t vlan, const Attrs& attrs);
Reply user_remove(std::int64_t vlan, const Attrs& attrs);

// "['comment', 'limit_uptime_s']" of the column names set, sorted; "[]" for none.
std::string column_list(std::vector<std::string> columns);

}  // namespace taluvex::api
