// Facts that depend on the computer we run on: architecture, board model and key, the coin
// acceptor's default pin map, the default device role, and the expected identity source.
// Detection is best-effort and never fails: unreadable files fall back to safe values.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace taluvex::hardware {

inline constexpr const char* ARCH_ARMHF = "armhf";
inline constexpr const char* ARCH_ARM64 = "arm64";
inline constexpr const char* ARCH_X86_64 = "x86_64";
inline constexpr const char* ARCH_UNKNOWN = "unknown";

inline constexpr const char* ROLE_VENDO = "vendo";
inline constexpr const char* ROLE_SERVER = "server";

inline constexpr const char* ID_SRC_SMBIOS = "smbios-uuid";
inline constexpr const char* ID_SRC_BOOT_MEDIUM = "boot-medium-serial";
inline constexpr const char* ID_SRC_RPI_SERIAL = "rpi-soc-serial";
inline constexpr const char* ID_SRC_NIC_MAC = "nic-mac";

// Where the facts are read from: the real machine by default. Fixture trees stand in for
// /sys and /proc, and a machine name for uname's.
struct Source {
  std::filesystem::path root = "/";
  std::optional<std::string> machine;  // uname's machine field when set
};

struct PinMap {
  int pulse_line = 12;
  int slot_power_line = 11;
  bool operator==(const PinMap&) const = default;
};

std::string arch(const Source& src = {});
std::string board_model(const Source& src = {});
std::string board_key(const Source& src = {});
PinMap gpio_defaults(const Source& src = {});
bool gpio_is_validated(const Source& src = {});
std::string default_role(const Source& src = {});
bool supports_vendo(const Source& src = {});
std::string expected_identity_source(const Source& src = {});

// Every fact at once, each from one call of the operation of its name; the fields are in the
// order the operator's pages show them (hardware_json gives the JSON object).
struct Summary {
  std::string arch;
  std::string board_model;
  std::string board_key;
  std::string default_role;
  bool supports_vendo = false;
  PinMap gpio_defaults;
  bool gpio_validated = false;
  std::string expected_identity_source;
  bool operator==(const Summary&) const = default;
};
Summary summary(const Source& src = {});

}  // namespace taluvex::hardware
