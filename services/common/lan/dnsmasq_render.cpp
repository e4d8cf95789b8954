#include "common/lan/dnsmasq_render.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <variant>
#include <vector>

#include "common/lan/address_reservations.hpp"
#include "common/base/atomic_file.hpp"
#include "common/base/clock.hpp"
#include "common/base/command.hpp"
#include "common/base/files.hpp"
#include "common/base/ipv4.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/base/log.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/config/settings_store.hpp"
#include "common/base/text.hpp"
#include "common/base/version.hpp"

namespace taluvex::dnsmasq_render {

namespace {

const std::vector<std::string> FALLBACK_DNS = {"8.8.8.8", "8.8.4.4"};
constexpr std::int64_t MIN_LEASE_HOURS = 1;
constexpr std::int64_t MAX_LEASE_HOURS = 168;
constexpr std::size_t HOSTNAME_MAX = 63;
constexpr std::size_t RUNNER_TEXT_MAX = 200;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("common.dnsmasq_render");
  return l;
}

// A setting as text: stored or default; "" when the store has nothing usable.
std::string setting_text(std::string_view key) {
  const std::optional<settings_store::Value> value = settings_store::get(key);
  if (!value) return {};
  if (const auto* s = std::get_if<std::string>(&*value)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&*value)) return std::to_string(*n);
  return {};
}

bool setting_enabled(std::string_view key) {
  const std::optional<settings_store::Value> value = settings_store::get(key);
  const auto* on = value ? std::get_if<bool>(&*value) : nullptr;
  return on != nullptr && *on;
}

// --- the inputs of render ---

std::vector<std::string> dns_upstreams() {
  std::vector<std::string> servers;
  for (const std::string& piece : text::split(text::strip(setting_text("lan_dns_upstream")), ',')) {
    const std::string_view server = text::strip(piece);
    if (!server.empty()) servers.emplace_back(server);
  }
  return servers.empty() ? FALLBACK_DNS : servers;
}

// A pool bound outside the current LAN (an unusable stored value reads back as the default of
// 10.0.10.0/24, which is wrong once the LAN has moved) would give dnsmasq a range on no
// interface and stop DHCP on the primary LAN, so the bound falls back inside the LAN's /24.
std::string pool_bound(std::string_view key, std::int64_t fallback_octet,
                       const ipv4::Network& lan) {
  const std::string value(text::strip(setting_text(key)));
  const std::optional<std::uint32_t> address = ipv4::parse_address(value);
  if (address && lan.contains(*address)) return value;
  const std::string fallback =
      ipv4::format(lan.address + static_cast<std::uint32_t>(fallback_octet));
  if (!value.empty()) {
    logger()->warn("dnsmasq render: {} {} is not an address in {}; using {}", key,
                   text::repr(value), lan.to_string(), fallback);
  }
  return fallback;
}

std::string lease_time() {
  const std::optional<std::int64_t> hours = text::parse_int(setting_text("lan_dhcp_lease_hours"));
  if (hours && *hours >= MIN_LEASE_HOURS && *hours <= MAX_LEASE_HOURS) {
    return fmt::format("{}h", *hours);
  }
  return LAN_DHCP_LEASE;
}

std::vector<std::string> walled_garden_domains() {
  std::vector<std::string> domains;
  if (!setting_enabled("walled_garden_enabled")) return domains;
  for (const std::string& piece :
       text::split_commas_and_space(setting_text("walled_garden_domains"))) {
    const std::string domain = settings_store::normalised_domain(piece);
    if (domain.empty() || !settings_store::is_domain_name(domain)) continue;
    if (std::find(domains.begin(), domains.end(), domain) == domains.end()) {
      domains.push_back(domain);
    }
  }
  return domains;
}

// dnsmasq tells the fields of dhcp-host apart by their content: digits with at most one time
// unit after them are a lease time, "infinite" too, and "ignore" refuses the device DHCP.
bool reads_as_dhcp_host_keyword(std::string_view name) {
  if (name == "infinite" || name == "ignore") return true;
  if (name.size() > 1 &&
      std::string_view("wWdDhHmMsS").find(name.back()) != std::string_view::npos) {
    name.remove_suffix(1);
  }
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_hostname_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// dnsmasq refuses to start on a host name with characters a host name cannot hold, which
// would stop DHCP and DNS on every LAN for one label: every other run of characters becomes
// one "-". An empty answer means the line carries no name.
std::string safe_dhcp_hostname(std::string_view label) {
  std::string name;
  for (const char c : text::strip(label)) {
    if (is_hostname_char(c)) {
      name.push_back(c);
    } else if (name.empty() || name.back() != '-') {
      name.push_back('-');
    }
  }
  const std::size_t first = name.find_first_not_of('-');
  if (first == std::string::npos) return {};
  name = name.substr(first, name.find_last_not_of('-') + 1 - first).substr(0, HOSTNAME_MAX);
  return reads_as_dhcp_host_keyword(name) ? std::string() : name;
}

// Rows written before the store checked its input may hold any text; such a row would put
// a line dnsmasq refuses (or reads differently) into the file.
bool is_canonical(const address_reservations::Reservation& r) {
  if (!ipv4::is_valid(r.ip)) return false;
  try {
    return address_reservations::normalise_mac(r.mac) == r.mac;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

std::vector<std::string> reservation_lines() {
  std::vector<std::string> lines;
  try {
    for (const address_reservations::Reservation& r : address_reservations::list_all()) {
      if (!is_canonical(r)) {
        logger()->warn(
            "dnsmasq render: reservation id={} skipped: MAC {} or address {} is "
            "not in canonical form",
            r.id, text::repr(r.mac), text::repr(r.ip));
        continue;
      }
      const std::string name = safe_dhcp_hostname(r.label);
      lines.push_back(name.empty() ? fmt::format("dhcp-host={},{}", r.mac, r.ip)
                                   : fmt::format("dhcp-host={},{},{}", r.mac, r.ip, name));
    }
  } catch (const std::exception& e) {
    logger()->warn("dnsmasq render: reservation read failed (continuing with none): {}", e.what());
    lines.clear();
  }
  return lines;
}

struct SegmentStanzas {
  std::string text;
  std::size_t count = 0;
};

void append_line(std::string& out, std::string_view line) {
  out += line;
  out += '\n';
}

SegmentStanzas segment_stanzas(const std::string& lease) {
  SegmentStanzas stanzas;
  try {
    for (const remote_vendos::Segment& row : remote_vendos::list_all()) {
      const std::string iface = remote_vendos::vlan_iface(row.vlan);
      const std::string gateway = remote_vendos::gateway_for_vlan(row.vlan);
      const std::string subnet = remote_vendos::subnet_for_vlan(row.vlan);
      const auto [pool_start, pool_end] = remote_vendos::pool_for_vlan(row);
      const std::string tag = fmt::format("lan{}", row.vlan);
      std::string& out = stanzas.text;
      append_line(out, "");
      append_line(out, fmt::format("# Sub-vendo VLAN {} ({}) — {}", row.vlan, iface, subnet));
      append_line(out, "interface=" + iface);
      append_line(out, fmt::format("dhcp-range=set:{},{},{},{}", tag, pool_start, pool_end, lease));
      append_line(out, fmt::format("dhcp-option=tag:{},option:router,{}", tag, gateway));
      append_line(out, fmt::format("dhcp-option=tag:{},option:dns-server,{}", tag, gateway));
      ++stanzas.count;
    }
  } catch (const std::exception& e) {
    logger()->warn("dnsmasq render: sub-vendo read failed (continuing with none): {}", e.what());
    return {};
  }
  return stanzas;
}

std::string local_time_stamp() {
  const std::time_t now = static_cast<std::time_t>(clock::now_unix());
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &local);
  return std::string(buf, n);
}

// --- the host side ---

// Held for the whole of one write-and-restart or lease release. flock conflicts between open
// files, so threads of one process are serialised as well as separate processes.
class ExclusiveLock {
 public:
  ExclusiveLock() {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(LOCK_PATH).parent_path(), ec);
    fd_ = open(LOCK_PATH, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      error_ = fmt::format("open {}: {}", LOCK_PATH, std::strerror(errno));
      return;
    }
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      error_ = fmt::format("flock {}: {}", LOCK_PATH, std::strerror(errno));
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~ExclusiveLock() {
    if (fd_ >= 0) close(fd_);
  }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // The failure as a result, logged.
  Result failure() const {
    logger()->error("dnsmasq lock failed: {}", error_);
    return {false, "lock failed: " + error_};
  }

 private:
  int fd_ = -1;
  std::string error_;
};

Result run_systemctl(const std::string& action) {
  const std::string what = fmt::format("systemctl {} {}", action, DNSMASQ_UNIT);
  command::Options options;
  options.timeout = SYSTEMCTL_TIMEOUT;
  const command::Result r = command::run({"systemctl", action, DNSMASQ_UNIT}, options);
  if (r.timed_out) return {false, what + " timed out"};
  if (r.not_found) return {false, what + " error: " + r.error};
  if (r.ok()) return {true, ""};
  const std::string message =
      text::cut(text::strip(r.err.empty() ? r.out : r.err), RUNNER_TEXT_MAX);
  if (!message.empty()) return {false, message};
  return {false, fmt::format("{} rc={}", what, r.term_signal ? -r.term_signal : r.exit_code)};
}

Result write_file() {
  std::string content;
  try {
    content = render();
  } catch (const std::exception& e) {
    logger()->error("dnsmasq render failed: {}", e.what());
    return {false, std::string("render failed: ") + e.what()};
  }
  try {
    atomic_file::write(MANAGED_PATH, content, 0644);
  } catch (const std::exception& e) {
    logger()->error("dnsmasq config write failed: {}", e.what());
    return {false, std::string("write failed: ") + e.what()};
  }
  return {true, ""};
}

// A missing file holds no lease.
std::string read_lease_file() {
  try {
    return files::read_all(LEASE_FILE);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) return {};
    throw std::system_error(e.code(), fmt::format("read {}", LEASE_FILE));
  }
}

bool is_lease_of(std::string_view line, const std::string& mac) {
  std::istringstream fields{std::string(line)};
  std::string expiry;
  std::string lease_mac;
  return fields >> expiry >> lease_mac && text::lower(lease_mac) == mac;
}

// Every line of the MAC goes; the others stay byte for byte, in order. The file is replaced
// only when something went, keeping the mode it had.
std::size_t drop_lease_lines(const std::string& mac) {
  const std::string content = read_lease_file();
  std::string kept;
  std::size_t removed = 0;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = std::min(content.find('\n', start), content.size() - 1) + 1;
    const std::string_view line = std::string_view(content).substr(start, end - start);
    if (is_lease_of(line, mac)) {
      ++removed;
    } else {
      kept += line;
    }
    start = end;
  }
  if (removed == 0) return 0;
  struct stat st {};
  const mode_t mode = stat(LEASE_FILE, &st) == 0 ? (st.st_mode & 07777) : 0644;
  atomic_file::write(LEASE_FILE, kept, mode);
  return removed;
}

}  // namespace

std::string render() {
  const std::vector<std::string> upstreams = dns_upstreams();
  const std::string box = lan_layout::sbc_ip();
  const std::string stamp = local_time_stamp();
  const std::string iface = lan_layout::effective_lan_iface();
  const ipv4::Network lan = lan_layout::network();
  const std::string pool_start =
      pool_bound("lan_dhcp_pool_start", remote_vendos::POOL_FIRST_OCTET, lan);
  const std::string pool_end = pool_bound("lan_dhcp_pool_end", remote_vendos::POOL_LAST_OCTET, lan);
  // Read once, so that every range of one file carries the same lease time.
  const std::string lease = lease_time();

  std::string out;
  append_line(out, "# Taluvex SBC — dnsmasq config (managed by taluvex-admin)");
  append_line(out, "#");
  append_line(out, "# DO NOT EDIT BY HAND — this file is regenerated whenever the operator");
  append_line(out, "# changes LAN-side settings from the admin /system page. Any manual");
  append_line(out, "# edits will be lost on the next save.");
  append_line(out, "#");
  append_line(out, fmt::format("# Rendered by SBC v{} at {}", version::SBC_VERSION, stamp));
  append_line(out, "");
  append_line(out, "interface=" + iface);
  append_line(out, "bind-dynamic");
  append_line(out, "");
  append_line(out,
              "# DHCP pool — operator-configurable on the admin /system page, under DHCP Pool.");
  append_line(out, "# class_minor_for_ip() in services/common/tc derives a per-client");
  append_line(out, "# tc class minor from the last octet, so the pool range bounds the");
  append_line(out, "# tc class ID space.");
  append_line(out, fmt::format("dhcp-range={},{},{}", pool_start, pool_end, lease));
  append_line(out, "");
  append_line(out, "# DHCP options handed to customers via their lease.");
  append_line(out, "dhcp-option=option:router," + box);
  append_line(out, "dhcp-option=option:dns-server," + box);
  append_line(out, "");
  append_line(out, "# Upstream DNS forwarders — operator-configurable on the admin /system page.");
  append_line(out, "# dnsmasq caches replies so this doubles as a local resolver cache.");
  append_line(out, "no-resolv");
  for (const std::string& server : upstreams) append_line(out, "server=" + server);

  const std::vector<std::string> domains = walled_garden_domains();
  if (!domains.empty()) {
    append_line(out, "");
    append_line(out, fmt::format("# Walled garden — {} domains reachable without a voucher.",
                                 domains.size()));
    for (const std::string& domain : domains) {
      append_line(out, fmt::format("nftset=/{}/4#inet#taluvex#walled_garden", domain));
    }
  }

  const std::vector<std::string> reservations = reservation_lines();
  if (!reservations.empty()) {
    append_line(out, "");
    append_line(out,
                fmt::format("# Static DHCP reservations ({} configured).", reservations.size()));
    for (const std::string& line : reservations) append_line(out, line);
  }

  const SegmentStanzas segments = segment_stanzas(lease);
  if (segments.count > 0) {
    append_line(out, "");
    append_line(out, fmt::format("# === Sub-vendo customer VLANs ({} configured) — multi-vendo "
                                 "layout, one tagged VLAN per sub-vendo on the eth0 trunk ===",
                                 segments.count));
    out += segments.text;
  }

  append_line(out, "");
  append_line(out, "# Log dnsmasq via journald (its default).");
  append_line(out, "log-async");
  return out;
}

Result write_only() {
  const ExclusiveLock lock;
  if (!lock.held()) return lock.failure();
  return write_file();
}

Result write_and_reload() {
  const ExclusiveLock lock;
  if (!lock.held()) return lock.failure();
  const Result written = write_file();
  if (!written.ok) return written;
  const Result restarted = run_systemctl("restart");
  if (!restarted.ok) {
    logger()->error("dnsmasq restart after config rewrite failed: {}", restarted.message);
    return {false, "dnsmasq restart failed: " + restarted.message};
  }
  logger()->info("dnsmasq config rewritten and restarted");
  return {true, ""};
}

Result release_lease(std::optional<std::string_view> mac) {
  const std::string wanted = text::lower(text::strip(mac.value_or("")));
  if (text::code_point_count(wanted) != 17 || wanted.find(':') == std::string::npos) {
    return {false, "invalid MAC"};
  }
  const ExclusiveLock lock;
  if (!lock.held()) return lock.failure();

  const Result stopped = run_systemctl("stop");
  if (!stopped.ok) {
    run_systemctl("start");
    logger()->error("release_lease: dnsmasq stop failed: {}", stopped.message);
    return {false, "stop failed: " + stopped.message};
  }
  std::size_t removed = 0;
  std::optional<std::string> edit_error;
  try {
    removed = drop_lease_lines(wanted);
  } catch (const std::exception& e) {
    edit_error = e.what();
    logger()->error("release_lease: lease file edit failed: {}", *edit_error);
  }
  const Result started = run_systemctl("start");
  if (!started.ok) {
    logger()->error("release_lease: dnsmasq start failed: {}", started.message);
    return {false, "dnsmasq failed to restart: " + started.message};
  }
  if (edit_error) return {false, "lease edit failed: " + *edit_error};
  if (removed == 0) return {true, "none"};
  logger()->info("release_lease: removed {} lease line(s) for {}", removed, wanted);
  return {true, ""};
}

}  // namespace taluvex::dnsmasq_render
