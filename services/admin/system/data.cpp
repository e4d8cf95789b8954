#include "admin/system/data.hpp"

#include <sys/utsname.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>

#include "admin/dashboard/health.hpp"
#include "admin/dashboard/host_metrics.hpp"
#include "admin/frame/admin.hpp"
#include "admin/frame/constants.hpp"
#include "admin/frame/shared_reading.hpp"
#include "admin/frame/wan_lan_collision.hpp"
#include "admin/hardware/gpio_pins.hpp"
#include "admin/network/lan_summaries.hpp"
#include "admin/system/updates.hpp"
#include "common/base/clock.hpp"
#include "common/base/command.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/text.hpp"
#include "common/base/version.hpp"
#include "common/config/settings_store.hpp"
#include "common/config/time_sync.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/netconf/nm.hpp"
#include "common/web/renderer.hpp"

namespace taluvex::admin::system {

namespace {

namespace hm = host_metrics;
using nlohmann::ordered_json;

constexpr std::chrono::seconds IS_ACTIVE_TIMEOUT{3};
constexpr int REACHABLE_TIMEOUT_S = 2;
// How long views share one answer of the internet probe. A page shows the last answer and
// never waits for a probe: where the internet does not answer, each would wait its time-out.
constexpr std::int64_t REACHABILITY_MAX_AGE_NS = std::int64_t{10'000'000'000};

SharedReading<nm::Reachability>& reachability() {
  static SharedReading<nm::Reachability> reading(
      REACHABILITY_MAX_AGE_NS, ServeKept{std::numeric_limits<std::int64_t>::max()});
  return reading;
}

ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json to_json(const nm::WanState& s) {
  return {{"profile", optional_text(s.profile)},
          {"mode", s.mode},
          {"address", optional_text(s.address)},
          {"gateway", optional_text(s.gateway)},
          {"dns", s.dns},
          {"link_up", s.link_up},
          {"link_state", s.link_state}};
}

ordered_json static_profile() {
  const std::optional<nm::StaticProfile> p = nm::static_profile_details();
  if (!p) return ordered_json::object();
  return {{"address", p->address}, {"gateway", p->gateway}, {"dns", p->dns}};
}

ordered_json pppoe_profile() {
  const std::optional<nm::PppoeProfile> p = nm::pppoe_profile_details();
  if (!p) return ordered_json::object();
  return {{"username", p->username}};
}

ordered_json to_json(const std::vector<ServiceState>& services) {
  ordered_json list = ordered_json::array();
  for (const ServiceState& s : services) list.push_back({{"unit", s.unit}, {"active", s.active}});
  return list;
}

ordered_json to_json(const updates::UpdateStatus& s) {
  return {{"last_check_at", s.last_check_at},
          {"result", s.result},
          {"available_version", s.available_version},
          {"error", web::text_or_null(s.error)}};
}

}  // namespace

std::string current_timezone() {
  std::string zone = time_sync::host_zone();
  if (!zone.empty()) return zone;
  zone = std::string(text::strip(settings_store::text("system_timezone")));
  return zone.empty() ? "Asia/Manila" : zone;
}

ordered_json timezone_summary() {
  const std::string current = current_timezone();
  ordered_json options = ordered_json::array();
  bool listed = false;
  for (const auto& [zone, label] : TIMEZONE_OPTIONS) {
    options.push_back({zone, label});
    listed = listed || zone == current;
  }
  return {{"current", current}, {"options", std::move(options)}, {"is_custom", !listed}};
}

ordered_json wan_admin_summary() {
  const bool enabled = settings_store::read_flag("wan_admin_enabled").value_or(false);
  const nm::Gate gate = nm::wan_admin_open();
  const std::vector<nm::Ipv4Interface> wan = nm::wan_ipv4_interfaces();
  const std::string wan_ip = wan.empty() ? "" : ipv4::format(wan.front().address);
  return {{"enabled", enabled},         {"active", gate.active}, {"reason", gate.reason},
          {"url", gate.url},            {"wan_ip", wan_ip},
          {"blocked", enabled && !gate.active}};
}

ordered_json sub_vendo_admin_summary() {
  const bool allowed = settings_store::read_flag("sub_vendo_admin_access").value_or(false);
  bool has_segments = false;
  try {
    has_segments = !remote_vendos::list_all().empty();
  } catch (const std::exception& e) {
    logger()->warn("sub-vendo admin summary: segments unreadable: {}", e.what());
  }
  if (!has_segments) has_segments = settings_store::read_flag("pppoe_enabled").value_or(false);
  return {{"allowed", allowed}, {"has_segments", has_segments}};
}

std::vector<ServiceState> services_from_reply(std::string_view out) {
  std::vector<std::string> lines = text::split(out, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != TALUVEX_SERVICES.size()) return {};
  std::vector<ServiceState> states;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string state(text::strip(lines[i]));
    states.push_back({TALUVEX_SERVICES[i], state.empty() ? "unknown" : std::move(state)});
  }
  return states;
}

std::vector<ServiceState> services_status() {
  std::vector<std::string> argv{"systemctl", "is-active"};
  argv.insert(argv.end(), TALUVEX_SERVICES.begin(), TALUVEX_SERVICES.end());
  const command::Result r = command::run(argv, {IS_ACTIVE_TIMEOUT, {}});
  // Its exit status says only whether every unit is active: the lines are the answer.
  std::vector<ServiceState> states;
  if (!r.timed_out && !r.not_found) states = services_from_reply(r.out);
  if (states.empty()) {
    const std::vector<std::string> units(argv.begin() + 2, argv.end());
    logger()->warn("is-active {} failed: {}", text::join(units, " "),
                   r.timed_out || r.not_found ? r.error : "no line per unit in its reply");
    for (const char* unit : TALUVEX_SERVICES) states.push_back({unit, "unknown"});
  }
  return states;
}

ordered_json load_system_data() {
  struct utsname host {};
  if (uname(&host) != 0) host = {};
  const hm::MemInfo mem = hm::read_meminfo();
  const hm::DiskUsage disk = hm::read_disk_usage("/");

  ordered_json data;
  data["hostname"] = host.nodename;
  data["kernel"] = fmt::format("{} {} ({})", host.sysname, host.release, host.machine);
  data["uptime"] = hm::fmt_duration_short(hm::read_uptime_seconds());
  const int cpu = hm::read_cpu_usage_pct();
  const std::optional<double> temp = hm::read_cpu_temp_c();
  data["cpu"] = {{"used_pct", cpu}, {"temp_c", temp ? ordered_json(*temp) : ordered_json(nullptr)}};
  // The dashboard's figures: the same formats and the same truncated percentages.
  const health::SystemHealth h = health::health_of(mem, disk, {cpu, {}}, temp);
  data["mem"] = {
      {"total_h", h.mem_total}, {"available_h", h.mem_available}, {"used_pct", h.mem_used_pct}};
  data["disk"] = {
      {"total_h", h.disk_total}, {"free_h", h.disk_free}, {"used_pct", h.disk_used_pct}};
  const std::optional<hm::Conntrack> ct = hm::read_conntrack();
  data["conntrack"] = ct ? ordered_json{{"count", ct->count}, {"max", ct->max}, {"pct", ct->pct}}
                         : ordered_json(nullptr);
  data["wan"] = to_json(nm::wan_state());
  data["wan_static"] = static_profile();
  data["wan_pppoe"] = pppoe_profile();
  const std::shared_ptr<const nm::Reachability> internet = reachability().kept_refreshing(
      clock::monotonic_ns(),
      [](const nm::Reachability*) { return nm::internet_reachable(REACHABLE_TIMEOUT_S); });
  data["internet_ok"] = internet ? ordered_json(internet->answered) : ordered_json(nullptr);
  data["internet_cannot_run"] = web::text_or_null(internet ? internet->cannot_run : "");
  data["wan_collision"] = to_json(wan_lan_collision());
  data["lan"] = lan::to_json(lan::lan_subnet_summary());
  data["lan_dns"] = lan::to_json(lan::lan_dns_summary());
  data["lan_dhcp"] = lan::to_json(lan::lan_dhcp_summary());
  data["timezone"] = timezone_summary();
  data["wan_admin"] = wan_admin_summary();
  data["sub_vendo_admin"] = sub_vendo_admin_summary();
  data["services"] = to_json(services_status());
  data["ota"] = to_json(updates::ota_load_status());
  data["current_version"] = version::SBC_VERSION;
  data["gpio"] = gpio_tools::gpio_system_entry();
  return data;
}

}  // namespace taluvex::admin::system
