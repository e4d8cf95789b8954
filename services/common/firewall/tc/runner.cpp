// The one tc runner, the rate text, the address check and the class numbering.
#include <fmt/format.h>

#include <array>
#include <filesystem>

#include "common/base/command.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"
#include "common/firewall/tc.hpp"
#include "common/firewall/tc/internal.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/lan/remote_vendos.hpp"

namespace taluvex::tc {

namespace internal {

std::shared_ptr<spdlog::logger> logger() { return log::get("taluvex-tc"); }

// Matches by substring on lowercased text, so a new phrase must be written in lower case or it can
// never match.
bool is_ignorable(std::string_view error_text) {
  // "exclusivity flag on" is how the kernel refuses a second ingress qdisc: already there.
  static constexpr std::array<std::string_view, 5> harmless{
      "file exists", "no such file or directory", "cannot find device",
      "cannot delete qdisc with handle of zero", "exclusivity flag on"};
  const std::string lowered = text::lower(error_text);
  for (const std::string_view phrase : harmless) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Nothing returned means tc ran to an end and its own output tells the rest. If the command was
// not found although the binary exists, a plain runtime_error is thrown, which handlers for
// TcError do not catch.
std::optional<std::string> unfinished_reason(const command::Result& r) {
  if (r.timed_out) return "tc timed out";
  if (!r.not_found) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::exists(TC_BIN, ec)) return std::string(TC_BIN) + " not found";
  throw std::runtime_error(r.error);
}

// A name passes only if the validator returns it unchanged; one it would have to alter is refused.
bool is_iface_name(std::string_view name) {
  try {
    return settings_store::validate_iface(std::string(name)) == name;
  } catch (const settings_store::ValidationError&) {
    return false;
  }
}

}  // namespace internal

std::string run_tc(const std::vector<std::string>& args, bool ignore_existing) {
  std::vector<std::string> argv{TC_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  internal::logger()->debug("tc: {}", text::join(argv, " "));
  const command::Result r = command::run(argv, {.timeout = TC_TIMEOUT, .input = {}});
  if (r.ok()) return r.out;
  // Comes before the ignore check, so a timeout or an absent binary throws even when
  // ignore_existing is set.
  if (const auto reason = internal::unfinished_reason(r)) throw TcError(*reason);
  std::string_view message = text::strip(r.err);
  if (message.empty()) message = text::strip(r.out);
  // An ignored failure gives an empty string, which the caller cannot tell from a success that
  // printed nothing.
  if (ignore_existing && internal::is_ignorable(message)) return "";
  throw TcError("tc failed: " + std::string(message));
}

// Zero and negative rates become "1kbit".
std::string kbps_to_kbit(std::int64_t kbps) {
  return fmt::format("{}kbit", std::max<std::int64_t>(kbps, 1));
}

std::string validate_ip(std::string_view ip) {
  if (!ipv4::is_valid(ip)) throw TcError("invalid IPv4 address: " + text::repr(ip));
  return std::string(ip);
}

std::int64_t vendo_index_for_vlan(std::optional<std::int64_t> vlan) {
  return vlan ? remote_vendos::vendo_index_for_vlan(*vlan) : 0;
}

std::string primary_lan_iface() { return lan_layout::effective_lan_iface(); }

std::string download_iface_for_vlan(std::optional<std::int64_t> vlan) {
  return vlan ? remote_vendos::vlan_iface(*vlan) : primary_lan_iface();
}

// Index 2 gives 512, so "1:200". Index 0 is the primary LAN and needs its own case, since "1:0"
// would name the qdisc itself.
std::string vendo_parent_id(std::int64_t vendo_index) {
  if (vendo_index == 0) return PARENT_CLASS_ID;
  return fmt::format("1:{:x}", vendo_index * 256);
}

std::int64_t class_minor_for_ip(std::string_view ip, std::optional<std::int64_t> vlan) {
  // validate_ip throws on a bad address before the parsed result is dereferenced.
  const std::uint32_t address = *ipv4::parse_address(validate_ip(ip));
  // (index << 8) | octet, written so that a (never valid) negative index stays defined.
  return vendo_index_for_vlan(vlan) * 256 + (address & 0xff);
}

std::string client_class_id(std::string_view ip, std::optional<std::int64_t> vlan) {
  return fmt::format("1:{:x}", class_minor_for_ip(ip, vlan));
}

}  // namespace taluvex::tc
