// Interface byte counters and the true WAN figure. eth0 is both the internet uplink and the
// trunk of every VLAN, and the kernel counts tagged frames on the parent as well: a segment
// customer's download shows as eth0 transmit bytes too. The internet side is eth0 less its
// children.
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

#include "common/base/files.hpp"
#include "common/base/text.hpp"
#include "common/census/device_census.hpp"

namespace taluvex::device_census {

namespace {

namespace fs = std::filesystem;

std::int64_t read_counter(const fs::path& file) {
  const std::optional<std::int64_t> value = text::parse_int(files::read_all(file));
  if (!value) throw std::runtime_error("not a number: " + file.string());
  return *value;
}

}  // namespace

ByteCounters read_iface_byte_counters(std::string_view iface, const fs::path& root) {
  try {
    const fs::path dir = files::under(root, "/sys/class/net") / iface / "statistics";
    const std::int64_t rx = read_counter(dir / "rx_bytes");
    return {rx, read_counter(dir / "tx_bytes")};
  } catch (const std::exception&) {
    return {};
  }
}

ByteCounters read_wan_byte_counters(const fs::path& root) {
  ByteCounters wan = read_iface_byte_counters(WAN_IFACE, root);
  const std::string child_prefix = std::string(WAN_IFACE) + ".";
  try {
    for (const fs::directory_entry& entry :
         fs::directory_iterator(files::under(root, "/sys/class/net"))) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(child_prefix)) continue;
      const ByteCounters child = read_iface_byte_counters(name, root);
      wan.rx -= child.rx;
      wan.tx -= child.tx;
    }
  } catch (const std::exception&) {
    // What was subtracted stands; the figure is clamped below.
  }
  return {std::max<std::int64_t>(wan.rx, 0), std::max<std::int64_t>(wan.tx, 0)};
}

}  // namespace taluvex::device_census
