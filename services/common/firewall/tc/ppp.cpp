// Caps of one PPPoE session: its download on the session interface's egress (an HTB root
// with one default class), its upload on the ingress (a policer). pppd gives every session a
// fresh interface, so nothing here outlives the session.
#include <fmt/format.h>

#include <algorithm>

#include "common/base/text.hpp"
#include "common/firewall/tc.hpp"
#include "common/firewall/tc/internal.hpp"

namespace taluvex::tc {

using internal::logger;

namespace {

// pppd's names only: shaping or unshaping any other interface would replace or delete a
// LAN or WAN tree, and with it every client's cap.
bool is_ppp_name(std::string_view iface) {
  return iface.size() > 3 && iface.starts_with("ppp") &&
         std::all_of(iface.begin() + 3, iface.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_cap(std::optional<std::int64_t> kbps) { return kbps && *kbps > 0; }

std::string rate_text(std::optional<std::int64_t> kbps) {
  return kbps && *kbps != 0 ? std::to_string(*kbps) : "unlimited";
}

void shape_download(const std::string& iface, std::int64_t down_kbps) {
  const std::string rate = kbps_to_kbit(down_kbps);
  try {
    // The root is rebuilt on every call, so a repeated call replaces the cap.
    run_tc({"qdisc", "del", "dev", iface, "root"}, true);
    run_tc({"qdisc", "add", "dev", iface, "root", "handle", "1:", "htb", "default", "10"});
    run_tc({"class", "add", "dev", iface, "parent", "1:", "classid", "1:10", "htb", "rate", rate,
            "ceil", rate});
  } catch (const TcError& e) {
    logger()->warn("ppp download shaping on {} failed: {}", iface, e.what());
  }
}

void police_upload(const std::string& iface, std::int64_t up_kbps) {
  // 50 ms of the rate in kilobytes, never below 8.
  const std::int64_t burst_kb = std::max<std::int64_t>(up_kbps / 160, 8);
  try {
    // Only added: a live interface keeps its first policer.
    run_tc({"qdisc", "add", "dev", iface, "handle", "ffff:", "ingress"}, true);
    run_tc({"filter",   "add",
            "dev",      iface,
            "parent",   "ffff:",
            "protocol", "ip",
            "prio",     "1",
            "u32",      "match",
            "u32",      "0",
            "0",        "police",
            "rate",     kbps_to_kbit(up_kbps),
            "burst",    fmt::format("{}kb", burst_kb),
            "mtu",      "1500",
            "drop",     "flowid",
            ":1"},
           true);
  } catch (const TcError& e) {
    logger()->warn("ppp upload policing on {} failed: {}", iface, e.what());
  }
}

}  // namespace

void shape_ppp_iface(std::string_view iface, std::optional<std::int64_t> down_kbps,
                     std::optional<std::int64_t> up_kbps) {
  if (!is_ppp_name(iface)) {
    logger()->warn("shape_ppp_iface: refusing non-ppp iface {}", text::repr(iface));
    return;
  }
  const std::string name(iface);
  if (is_cap(down_kbps)) shape_download(name, *down_kbps);
  if (is_cap(up_kbps)) police_upload(name, *up_kbps);
  logger()->info("shaped ppp {}: down={} up={} kbps", name, rate_text(down_kbps),
                 rate_text(up_kbps));
}

void unshape_ppp_iface(std::string_view iface) {
  if (iface.empty()) return;
  if (!is_ppp_name(iface)) {
    logger()->warn("unshape_ppp_iface: refusing non-ppp iface {}", text::repr(iface));
    return;
  }
  const std::string name(iface);
  for (const char* which : {"root", "ingress"}) {
    try {
      run_tc({"qdisc", "del", "dev", name, which}, true);
    } catch (const TcError& e) {
      logger()->debug("unshape_ppp_iface {} ({}): {}", name, which, e.what());
    }
  }
}

}  // namespace taluvex::tc
