/*
 * Works out what machine this is from uname, the device tree and, on PCs, the DMI files, then maps
 * it to defaults. Data flows one way: arch and board_model read the machine, board_key reduces
 * both to a short key, and the remaining functions look that key or the architecture up in
 * constant tables. Nothing is cached, so each call reads again, and a fact that cannot be read
 * ends as "unknown", an empty string or the fallback pins.
 */
#include "common/config/hardware.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "common/base/files.hpp"
#include "common/base/text.hpp"

namespace taluvex::hardware {

namespace {

// First matching needle wins: "orange pi 5 plus" must come before "orange pi 5".
const std::pair<const char*, const char*> BOARD_TABLE[] = {
    {"orange pi one", "orangepi-one"},
    {"orangepi one", "orangepi-one"},
    {"orange pi pc", "orangepi-pc"},
    {"orangepi pc", "orangepi-pc"},
    {"orange pi zero3", "orangepi-zero3"},
    {"orange pi zero 3", "orangepi-zero3"},
    {"orangepi zero3", "orangepi-zero3"},
    {"orange pi 3b", "orangepi-3b"},
    {"orangepi 3b", "orangepi-3b"},
    {"orange pi 5 plus", "orangepi-5plus"},
    {"orangepi 5 plus", "orangepi-5plus"},
    {"orange pi 5", "orangepi-5"},
    {"orangepi 5", "orangepi-5"},
    {"raspberry pi 5", "rpi5"},
    {"raspberry pi 4", "rpi4"},
    {"raspberry pi 3", "rpi3"},
};

// Boards whose coin wiring has been checked; every other board gets the fallback map.
const std::map<std::string, PinMap> GPIO_DEFAULTS = {{"orangepi-one", PinMap{12, 11}}};
// Equal to the checked map in GPIO_DEFAULTS, so comparing pins cannot tell a checked board from a
// guess; gpio_is_validated can.
const PinMap FALLBACK_GPIO{12, 11};

const std::set<std::string> SERVER_DEFAULT_BOARDS = {"orangepi-5", "orangepi-5plus", "rpi5",
                                                     "x86_64"};

const std::map<std::string, const char*> EXPECTED_ID_SRC = {
    {"x86_64", ID_SRC_SMBIOS},
    {"orangepi-one", ID_SRC_BOOT_MEDIUM},
    {"orangepi-pc", ID_SRC_BOOT_MEDIUM},
    {"orangepi-zero3", ID_SRC_BOOT_MEDIUM},
    {"orangepi-3b", ID_SRC_BOOT_MEDIUM},
    {"orangepi-5", ID_SRC_BOOT_MEDIUM},
    {"orangepi-5plus", ID_SRC_BOOT_MEDIUM},
    {"rpi3", ID_SRC_BOOT_MEDIUM},
    {"rpi4", ID_SRC_BOOT_MEDIUM},
    {"rpi5", ID_SRC_BOOT_MEDIUM},
};

// Only std::system_error becomes nullopt; it covers filesystem_error too. Other exceptions pass
// through to the caller.
std::optional<std::string> read_text(const Source& src, const char* abs_path) {
  try {
    return text::drop_invalid_utf8(files::read_all(files::under(src.root, abs_path)));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace

std::string arch(const Source& src) {
  std::string machine;
  if (src.machine) {
    machine = *src.machine;
  } else {
    utsname u{};
    if (uname(&u) != 0) return ARCH_UNKNOWN;
    machine = u.machine;
  }
  machine = text::lower(machine);
  if (machine == "x86_64" || machine == "amd64") return ARCH_X86_64;
  // Must stay ahead of the "arm" prefix test, which would also match "arm64". "armv7l" falls
  // through to armhf.
  if (machine == "aarch64" || machine == "arm64") return ARCH_ARM64;
  if (machine.starts_with("arm")) return ARCH_ARMHF;
  return ARCH_UNKNOWN;
}

std::string board_model(const Source& src) {
  for (const char* p : {"/sys/firmware/devicetree/base/model", "/proc/device-tree/model"}) {
    auto t = read_text(src, p);
    if (!t) continue;
    // Device-tree strings end in a NUL, which strip may not count as white space, so it goes
    // first. A file with nothing else in it counts as missing and the next path is tried.
    std::erase(*t, '\0');
    std::string model(text::strip(*t));
    if (!model.empty()) return model;
  }
  const auto product = read_text(src, "/sys/class/dmi/id/product_name");
  if (!product) return "";
  const auto vendor = read_text(src, "/sys/class/dmi/id/sys_vendor");
  // A missing vendor leaves a leading space that the last strip removes. The product name is
  // required: a vendor alone gives "".
  const std::string joined =
      std::string(text::strip(vendor.value_or(""))) + " " + std::string(text::strip(*product));
  return std::string(text::strip(joined));
}

std::string board_key(const Source& src) {
  if (arch(src) == ARCH_X86_64) return "x86_64";
  const std::string model = text::lower(board_model(src));
  for (const auto& [needle, key] : BOARD_TABLE) {
    if (model.find(needle) != std::string::npos) return key;
  }
  return "unknown";
}

PinMap gpio_defaults(const Source& src) {
  const auto it = GPIO_DEFAULTS.find(board_key(src));
  return it == GPIO_DEFAULTS.end() ? FALLBACK_GPIO : it->second;
}

bool gpio_is_validated(const Source& src) { return GPIO_DEFAULTS.contains(board_key(src)); }

std::string default_role(const Source& src) {
  if (arch(src) == ARCH_X86_64) return ROLE_SERVER;
  return SERVER_DEFAULT_BOARDS.contains(board_key(src)) ? ROLE_SERVER : ROLE_VENDO;
}

// An unknown architecture counts as supported; only x86_64 is ruled out.
bool supports_vendo(const Source& src) { return arch(src) != ARCH_X86_64; }

std::string expected_identity_source(const Source& src) {
  const auto it = EXPECTED_ID_SRC.find(board_key(src));
  return it == EXPECTED_ID_SRC.end() ? "" : it->second;
}

Summary summary(const Source& src) {
  // Positional, so the order must match the Summary fields: two swapped strings would still
  // compile.
  return Summary{arch(src),
                 board_model(src),
                 board_key(src),
                 default_role(src),
                 supports_vendo(src),
                 gpio_defaults(src),
                 gpio_is_validated(src),
                 expected_identity_source(src)};
}

}  // namespace taluvex::hardware
