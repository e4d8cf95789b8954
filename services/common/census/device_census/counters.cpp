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

std::int64_t link_index(std::string_view iface, const fs::path& root) {
  try {
    return read_counter(files::under(root, "/sys/class/net") / iface / "ifindex");
  } catch (const std::exception&) {
    return 0;
  }
}

// With strict, none as soon as one reading fails, else what could be read (an unreadable
// counter as 0, an unreadable listing as no children).
std::optional<WanReading> wan_reading(const fs::path& root, bool strict) {
  WanReading reading;
  if (const std::optional<ByteCounters> trunk = iface_counters(WAN_IFACE, root)) {
    reading.trunk = *trunk;
  } else if (strict) {
    return std::nullopt;
  }
  const std::string child_prefix = std::string(WAN_IFACE) + ".";
  try {
    for (const fs::directory_entry& entry :
         fs::directory_iterator(files::under(root, "/sys/class/net"))) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(child_prefix)) continue;
      const std::optional<ByteCounters> child = iface_counters(name, root);
      if (!child && strict) return std::nullopt;
      reading.children[name] = {link_index(name, root), child.value_or(ByteCounters{})};
    }
  } catch (const std::exception&) {
    // The children read so far stand.
    if (strict) return std::nullopt;
  }
  return reading;
}

// What a counter added between two readings; one that went back started again from 0.
std::int64_t carried(std::int64_t before, std::int64_t after) {
  return after >= before ? after - before : after;
}

}  // namespace

ByteCounters read_iface_byte_counters(std::string_view iface, const fs::path& root) {
  return iface_counters(iface, root).value_or(ByteCounters{});
}

ByteCounters read_wan_byte_counters(const fs::path& root) {
  const WanReading reading = *wan_reading(root, false);
  ByteCounters wan = reading.trunk;
  for (const auto& [name, child] : reading.children) {
    wan.rx -= child.bytes.rx;
    wan.tx -= child.bytes.tx;
  }
  return ByteCounters{std::max<std::int64_t>(wan.rx, 0), std::max<std::int64_t>(wan.tx, 0)};
}

std::optional<WanReading> try_read_wan(const fs::path& root) { return wan_reading(root, true); }

ByteCounters wan_growth(const WanReading& before, const WanReading& after) {
  std::int64_t rx = after.trunk.rx - before.trunk.rx;
  std::int64_t tx = after.trunk.tx - before.trunk.tx;
  for (const auto& [name, child] : after.children) {
    const auto was = before.children.find(name);
    const bool same_link = was != before.children.end() && was->second.ifindex == child.ifindex;
    const ByteCounters from = same_link ? was->second.bytes : ByteCounters{};
    rx -= carried(from.rx, child.bytes.rx);
    tx -= carried(from.tx, child.bytes.tx);
  }
  // A trunk counter that went back leaves its direction below 0: it gives 0.
  return ByteCounters{std::max<std::int64_t>(rx, 0), std::max<std::int64_t>(tx, 0)};
}

}  // namespace taluvex::device_census
