// Interface byte counters and the true WAN figure. eth0 is both the internet uplink and the
// trunk of every VLAN, and the kernel counts tagged frames on the parent as well: a segment
// customer's download shows as eth0 transmit bytes too. The internet side is eth0 less its
// children.
#include <algorithm>
#include <exception>
#include <optional>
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

std::optional<ByteCounters> iface_counters(std::string_view iface, const fs::path& root) {
  try {
    const fs::path dir = files::under(root, "/sys/class/net") / iface / "statistics";
    const std::int64_t rx = read_counter(dir / "rx_bytes");
    return ByteCounters{rx, read_counter(dir / "tx_bytes")};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The WAN figure; with strict, none as soon as one reading fails, else what could be read
// (an unreadable counter as 0, an unreadable listing as no children).
std::optional<ByteCounters> wan_counters(const fs::path& root, bool strict) {
  std::optional<ByteCounters> wan = iface_counters(WAN_IFACE, root);
  if (!wan) {
    if (strict) return std::nullopt;
    wan = ByteCounters{};
  }
  const std::string child_prefix = std::string(WAN_IFACE) + ".";
  try {
    for (const fs::directory_entry& entry :
         fs::directory_iterator(files::under(root, "/sys/class/net"))) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(child_prefix)) continue;
      const std::optional<ByteCounters> child = iface_counters(name, root);
      if (!child && strict) return std::nullopt;
      wan->rx -= child ? child->rx : 0;
      wan->tx -= child ? child->tx : 0;
    }
  } catch (const std::exception&) {
    // What was subtracted stands; the figure is clamped below.
    if (strict) return std::nullopt;
  }
  return ByteCounters{std::max<std::int64_t>(wan->rx, 0), std::max<std::int64_t>(wan->tx, 0)};
}

}  // namespace

ByteCounters read_iface_byte_counters(std::string_view iface, const fs::path& root) {
  return iface_counters(iface, root).value_or(ByteCounters{});
}

ByteCounters read_wan_byte_counters(const fs::path& root) { return *wan_counters(root, false); }

std::optional<ByteCounters> try_read_wan_byte_counters(const fs::path& root) {
  return wan_counters(root, true);
}

}  // namespace taluvex::device_census
