// The device identifier, "TLX-XXXXXX-XXXXXX": a salted SHA-256 of the most reliable unique
// hardware value the board exposes, derived anew on every call, and its mirror in
// /etc/taluvex/tlx_id. Only a box without any usable hardware value keeps a random
// identifier, generated once and stored in that file.
//
// The identity chain, first usable source wins:
//   1. the SMBIOS product UUID, on x86_64 only (there the disk is what gets swapped);
//   2. the CID of the SD/eMMC card, or the serial of the disk, holding the root file system
//      (on the single-board computers the boot medium is the identity);
//   3. the SoC serial, on a Raspberry Pi only (other SoCs, such as the H3, repeat theirs);
//   4. the globally administered address of the lowest-named physical network interface.
//
// /sys, /proc and the machine name are read through hardware::Source.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/config/hardware.hpp"

namespace taluvex::tlx_id {

inline constexpr const char* TLX_ID_PATH = "/etc/taluvex/tlx_id";
// Matched without regard to letter case.
inline constexpr const char* TLX_ID_REGEX = "^TLX-[A-F0-9]{6}-[A-F0-9]{6}$";

// Not a secret and not a credential: only the namespace of identifiers, hashed together with
// public hardware values, so nothing may ever authenticate with an identifier. It must equal
// the salt in the sub-vendo boards' firmware, so that boards and boxes share one namespace;
// changing it changes every unit's identifier.
inline constexpr std::string_view SALT = "taluvex:tlx-id:1";
static_assert(SALT.size() == 16);

inline constexpr const char* SRC_SMBIOS = hardware::ID_SRC_SMBIOS;
inline constexpr const char* SRC_BOOT_MEDIUM = hardware::ID_SRC_BOOT_MEDIUM;
inline constexpr const char* SRC_RPI_SERIAL = hardware::ID_SRC_RPI_SERIAL;
inline constexpr const char* SRC_NIC_MAC = hardware::ID_SRC_NIC_MAC;
inline constexpr const char* SRC_RANDOM = "random";

// No step of the chain gave a usable value.
class NoHardwareIdentity : public std::runtime_error {
 public:
  NoHardwareIdentity()
      : std::runtime_error("cannot compute TLX-ID: no usable hardware identity source") {}
};

struct Identity {
  std::string source;  // one of the SRC_* names but SRC_RANDOM
  std::string value;   // the raw value hashed, never empty
};

// The first usable source and its value, or none. Unusable sources that are present log a
// warning on every walk; a source file the machine does not have is named once, at debug.
std::optional<Identity> resolve_identity(const hardware::Source& src = {});
// The identifier from the hardware; throws NoHardwareIdentity when no source is usable.
std::string compute(const hardware::Source& src = {});
// The source compute would use right now, or SRC_RANDOM.
std::string identity_source(const hardware::Source& src = {});

// "TLX-", the first six characters upper-cased, "-", the next six. Not validated.
std::string format_tlx_id(std::string_view twelve_hex);
bool is_well_formed(std::string_view value);

// The identifier the file holds, trimmed, in the case it was stored; none when the file is
// absent (silently), malformed or unreadable (with a warning). Never writes.
std::optional<std::string> read();

// The identifier to stamp sales with. With a hardware source: the computed value, after
// bringing the file in line (a failure to do so is only logged). Without one: the value
// stored in the file; a new random identifier, stored first, only when the file is absent or
// holds no identifier. Concurrent callers without a hardware source all get the one
// identifier that was stored: the store happens under a lock on /etc/taluvex, and whoever
// holds it second finds the first one's value. Throws when that store fails, when the file
// exists but cannot be read (the identifier it holds is kept), or when the derivation fails
// otherwise than for the lack of a source.
std::string read_or_generate(const hardware::Source& src = {});

// Replaces the file (mode 0644, /etc/taluvex created 0755 when missing) through
// atomic_file. std::invalid_argument for a malformed value, before anything is touched;
// the file system's error otherwise.
void write_atomic(std::string_view tlx_id);

}  // namespace taluvex::tlx_id
