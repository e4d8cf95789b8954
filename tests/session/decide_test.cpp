// Deciding is a pure function of the row, the two snapshots and the time: the voucher rules
// and grant cases at their edges, and what is left alone while the authorized set or the
// neighbour table cannot be read.
#include <gtest/gtest.h>

#include "session/grant_pass.hpp"
#include "session/voucher_pass.hpp"

using taluvex::session::decide_grant;
using taluvex::session::decide_voucher;
using taluvex::session::GrantCase;
using taluvex::session::GrantRow;
using taluvex::session::VoucherRow;
using taluvex::session::VoucherRule;

namespace {

// Fixed and passed to both functions as an argument, so a deadline can be set to the exact second:
// NOW + 61 is 61 seconds away however long the test takes to run.
constexpr std::int64_t NOW = 1'800'000'000;
const std::string MAC = "02:00:00:00:00:50";
using Macs = std::optional<std::set<std::string>>;
const Macs IN{{MAC}};
// The set is spelled out so that the optional holds an empty set, meaning it was read and nobody
// is in it. Plain {} would leave the optional without a value, which is the unreadable case below.
const Macs OUT{std::set<std::string>{}};
// No value at all stands for a failed read, and serves for either snapshot. A decision must not
// take it for an empty set.
const Macs UNREADABLE{};
const Macs NEAR{{MAC}};
const Macs GONE{std::set<std::string>{}};

// With the default total of 30, used = 29 leaves one minute, 30 leaves none and 25 leaves five, so
// in the rows with 25 the deadline alone settles whether time is left.
VoucherRow voucher(std::int64_t expires_at, std::int64_t used, std::int64_t total = 30,
                   std::string mac = MAC) {
  VoucherRow r;
  r.code = "V";
  r.mac = std::move(mac);
  r.minutes_total = total;
  r.minutes_used = used;
  r.expires_at = expires_at;
  return r;
}

// The order is used, then limit: grant(std::nullopt, 597, 600) has 3 left of its allowance. A
// nullopt deadline means the grant never expires by date.
GrantRow grant(std::optional<std::int64_t> expires_at, std::int64_t used, std::int64_t limit,
               std::string mac = MAC) {
  GrantRow r;
  r.name = "G";
  r.mac = std::move(mac);
  r.limit = limit;
  r.used = used;
  r.expires_at = expires_at;
  return r;
}

}  // namespace

// The deadline counts as passed at expires_at == now, and comes before the missing MAC. A passed
// deadline, used-up minutes or a missing MAC decide even when a snapshot is unreadable. What
// follows depends on presence and needs both snapshots, so one unreadable snapshot gives
// left_alone. For a device out of the set, 60 seconds to the deadline is no time left and 61 is
// some, even with five minutes unused.
TEST(DecideVoucher, Rules) {
  const struct {
    const char* what;
    VoucherRow row;
    // A reference is enough for both snapshots, because the constants they bind to live as long as
    // the program.
    const Macs& set;
    const Macs& neighbours;
    VoucherRule rule;
  } cases[] = {
      {"at the deadline", voucher(NOW, 0), IN, NEAR, VoucherRule::validity_over},
      {"a second before it", voucher(NOW + 1, 0), IN, NEAR, VoucherRule::present},
      {"deadline passed, no MAC", voucher(NOW - 5, 0, 30, ""), OUT, GONE,
       VoucherRule::validity_over},
      {"one minute left, present", voucher(NOW + 9999, 29), IN, NEAR, VoucherRule::present},
      {"minutes used up", voucher(NOW + 9999, 30), IN, NEAR, VoucherRule::minutes_used_up},
      {"more than bought", voucher(NOW + 9999, 31), OUT, GONE, VoucherRule::minutes_used_up},
      {"no MAC, time left", voucher(NOW + 9999, 0, 30, ""), IN, NEAR, VoucherRule::no_mac},
      {"gone, deadline in 60 s", voucher(NOW + 60, 25), OUT, GONE, VoucherRule::gone_no_time_left},
      {"gone, deadline in 61 s", voucher(NOW + 61, 25), OUT, GONE, VoucherRule::gone_time_left},
      {"lapsed but near, deadline in 60 s", voucher(NOW + 60, 25), OUT, NEAR,
       VoucherRule::lapsed_no_time_left},
      {"lapsed but near, deadline in 61 s", voucher(NOW + 61, 25), OUT, NEAR,
       VoucherRule::lapsed_time_left},
      {"in the set, not in the table", voucher(NOW + 9999, 0), IN, GONE, VoucherRule::in_set_only},
      {"set unreadable, present", voucher(NOW + 9999, 0), UNREADABLE, NEAR,
       VoucherRule::left_alone},
      {"set unreadable, gone", voucher(NOW + 61, 25), UNREADABLE, GONE, VoucherRule::left_alone},
      {"set unreadable, deadline", voucher(NOW, 0), UNREADABLE, NEAR, VoucherRule::validity_over},
      {"set unreadable, used up", voucher(NOW + 9999, 30), UNREADABLE, NEAR,
       VoucherRule::minutes_used_up},
      {"set unreadable, no MAC", voucher(NOW + 9999, 0, 30, ""), UNREADABLE, NEAR,
       VoucherRule::no_mac},
      {"table unreadable, in the set", voucher(NOW + 9999, 0), IN, UNREADABLE,
       VoucherRule::left_alone},
      {"table unreadable, out of it", voucher(NOW + 61, 25), OUT, UNREADABLE,
       VoucherRule::left_alone},
      {"table unreadable, no time left", voucher(NOW + 60, 25), OUT, UNREADABLE,
       VoucherRule::left_alone},
      {"table unreadable, deadline", voucher(NOW, 0), IN, UNREADABLE, VoucherRule::validity_over},
      {"table unreadable, used up", voucher(NOW + 9999, 30), OUT, UNREADABLE,
       VoucherRule::minutes_used_up},
  };
  // A mismatch does not stop the loop, so one run reports each failing row under its own text.
  for (const auto& c : cases) {
    EXPECT_EQ(decide_voucher(c.row, c.set, c.neighbours, NOW), c.rule) << c.what;
  }
}

// A limit of 0 means no allowance limit, so 99999 used is still present, while 602 of 600 is used
// up like 600 of 600. Unlike a voucher, a grant out of the set gets the same gone case whether or
// not the neighbour table lists its device.
TEST(DecideGrant, Cases) {
  const struct {
    const char* what;
    GrantRow row;
    const Macs& set;
    const Macs& neighbours;
    GrantCase rule;
  } cases[] = {
      {"at the deadline", grant(NOW, 0, 600), IN, NEAR, GrantCase::validity_over},
      {"a second before it", grant(NOW + 1, 0, 600), IN, NEAR, GrantCase::present},
      {"597 of 600", grant(std::nullopt, 597, 600), IN, NEAR, GrantCase::present},
      {"600 of 600", grant(std::nullopt, 600, 600), IN, NEAR, GrantCase::allowance_used_up},
      {"602 of 600", grant(std::nullopt, 602, 600), OUT, GONE, GrantCase::allowance_used_up},
      {"no allowance limit", grant(std::nullopt, 99999, 0), IN, NEAR, GrantCase::present},
      {"no limit at all, gone", grant(std::nullopt, 99999, 0), OUT, GONE,
       GrantCase::gone_time_left},
      {"gone, deadline in 60 s", grant(NOW + 60, 0, 600), OUT, GONE, GrantCase::gone_no_time_left},
      {"gone, deadline in 61 s", grant(NOW + 61, 0, 600), OUT, GONE, GrantCase::gone_time_left},
      {"near but not in the set", grant(NOW + 61, 0, 600), OUT, NEAR, GrantCase::gone_time_left},
      {"in the set only", grant(std::nullopt, 0, 600), IN, GONE, GrantCase::in_set_only},
      {"no MAC", grant(std::nullopt, 0, 600, ""), OUT, GONE, GrantCase::no_mac},
      {"no MAC, deadline", grant(NOW - 1, 0, 600, ""), OUT, GONE, GrantCase::validity_over},
      {"set unreadable, present", grant(std::nullopt, 0, 600), UNREADABLE, NEAR,
       GrantCase::left_alone},
      {"set unreadable, gone", grant(NOW + 61, 0, 600), UNREADABLE, GONE, GrantCase::left_alone},
      {"set unreadable, allowance used", grant(std::nullopt, 600, 600), UNREADABLE, NEAR,
       GrantCase::allowance_used_up},
      {"table unreadable, in the set", grant(std::nullopt, 0, 600), IN, UNREADABLE,
       GrantCase::left_alone},
      {"table unreadable, out of it", grant(NOW + 61, 0, 600), OUT, UNREADABLE,
       GrantCase::left_alone},
      {"table unreadable, deadline", grant(NOW, 0, 600), OUT, UNREADABLE, GrantCase::validity_over},
  };
  for (const auto& c : cases) {
    // The arguments are in the same order as for vouchers. The set and the neighbours share one
    // type, so swapping them would compile and only the rows where they differ could show it.
    EXPECT_EQ(decide_grant(c.row, c.set, c.neighbours, NOW), c.rule) << c.what;
  }
}
