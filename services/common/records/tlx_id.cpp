#include "common/records/tlx_id.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/base/atomic_file.hpp"
#include "common/base/files.hpp"
#include "common/base/log.hpp"
#include "common/base/mac.hpp"
#include "common/base/secure_random.hpp"
#include "common/base/sha256.hpp"
#include "common/base/text.hpp"

namespace taluvex::tlx_id {

namespace fs = std::filesystem;

namespace {

const std::set<std::string, std::less<>> BOGUS_SMBIOS_UUIDS = {
    "00000000-0000-0000-0000-000000000000",
    "ffffffff-ffff-ffff-ffff-ffffffffffff",
    "03000200-0400-0500-0006-000700080009",
    "00020003-0004-0005-0006-000700080009",
};

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("common.tlx_id");
  return l;
}

// The whole file as UTF-8 text; bytes that do not decode make the read fail.
std::string read_utf8(const fs::path& p) {
  std::string raw = files::read_all(p);
  if (text::drop_invalid_utf8(raw) != raw) throw std::runtime_error("invalid UTF-8 in " + p.string());
  return raw;
}

std::string read_host_file(const hardware::Source& src, const fs::path& abs) {
  return read_utf8(files::under(src.root, abs));
}

std::string folded(std::string_view s) { return text::lower(text::strip(s)); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_uuid(std::string_view v) {
  if (v.size() != 36) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? v[i] != '-' : !is_hex_digit(v[i])) return false;
  }
  return true;
}

std::vector<std::string> split_whitespace(std::string_view line) {
  std::vector<std::string> fields;
  std::string field;
  for (const char c : line) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!field.empty()) fields.push_back(std::move(field));
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  if (!field.empty()) fields.push_back(std::move(field));
  return fields;
}

bool plausible_serial(std::string_view value) {
  const std::string v = folded(value);
  return text::code_point_count(v) >= 8 &&
         std::any_of(v.begin(), v.end(), [](char c) { return c != '0' && c != ' '; });
}

std::string read_smbios_uuid(const hardware::Source& src) {
  if (hardware::arch(src) != hardware::ARCH_X86_64) return "";
  std::string value;
  try {
    value = folded(read_host_file(src, "/sys/class/dmi/id/product_uuid"));
  } catch (const std::exception&) {
    return "";
  }
  if (is_uuid(value) && !BOGUS_SMBIOS_UUIDS.contains(value)) return value;
  if (!value.empty()) {
    logger()->warn("SMBIOS product_uuid present but unusable: {}", text::repr(value));
  }
  return "";
}

// The whole disk behind the root file system (mmcblk0 for /dev/mmcblk0p2), so that the
// card's or disk's serial is read rather than a partition's.
std::string root_block_device(const hardware::Source& src) {
  try {
    std::string root_source;
    for (const std::string& line : text::split(read_host_file(src, "/proc/mounts"), '\n')) {
      const std::vector<std::string> fields = split_whitespace(line);
      if (fields.size() >= 2 && fields[1] == "/") {
        root_source = fields[0];
        break;
      }
    }
    if (!root_source.starts_with("/dev/")) return "";
    std::string dev = root_source.substr(5);
    const fs::path syspath = fs::weakly_canonical(files::under(src.root, "/sys/class/block/" + dev));
    std::error_code ec;
    if (fs::exists(syspath / "partition", ec)) return syspath.parent_path().filename().string();
    return dev;
  } catch (const std::exception& e) {
    logger()->warn("root block device detection failed: {}", e.what());
    return "";
  }
}

// A file the machine does not have (a virtual disk without a serial) is a source it lacks, not
// a failure. The chain is walked at every sale and page that shows the identifier, so each
// such file is named once, at debug.
void note_absent(const fs::path& file, std::string_view what, const std::string& disk) {
  static std::mutex lock;
  static std::set<std::string, std::less<>> noted;
  {
    const std::scoped_lock guard(lock);
    if (!noted.insert(file.string()).second) return;
  }
  logger()->debug("no {} for {}: {} does not exist", what, disk, file.string());
}

bool is_absence(const std::system_error& e) {
  return e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory;
}

// The boot medium's identity file, none when the machine has no such file; other failures
// are thrown.
std::optional<std::string> read_medium_file(const hardware::Source& src, const std::string& disk,
                                            const char* name, std::string_view what) {
  const std::string abs = "/sys/block/" + disk + "/device/" + name;
  try {
    return folded(read_host_file(src, abs));
  } catch (const std::system_error& e) {
    if (!is_absence(e)) throw;
  }
  note_absent(files::under(src.root, abs), what, disk);
  return std::nullopt;
}

std::string read_mmc_cid(const hardware::Source& src, const std::string& disk) {
  std::string cid;
  try {
    std::optional<std::string> read = read_medium_file(src, disk, "cid", "mmc CID");
    if (!read) return "";
    cid = std::move(*read);
  } catch (const std::exception& e) {
    logger()->warn("read mmc CID failed for {}: {}", disk, e.what());
    return "";
  }
  const bool usable = text::code_point_count(cid) >= 16 &&
                      std::any_of(cid.begin(), cid.end(), [](char c) { return c != '0'; });
  return usable ? cid : "";
}

std::string read_boot_medium_serial(const hardware::Source& src) {
  const std::string disk = root_block_device(src);
  if (disk.empty()) return "";
  if (disk.starts_with("mmcblk")) return read_mmc_cid(src, disk);
  try {
    const std::optional<std::string> serial = read_medium_file(src, disk, "serial", "disk serial");
    return serial && plausible_serial(*serial) ? *serial : "";
  } catch (const std::exception& e) {
    logger()->warn("read disk serial failed for {}: {}", disk, e.what());
    return "";
  }
}

bool is_raspberry_pi(const hardware::Source& src) {
  try {
    const std::string model = text::lower(text::drop_invalid_utf8(
        files::read_all(files::under(src.root, "/sys/firmware/devicetree/base/model"))));
    if (model.find("raspberry pi") != std::string::npos) return true;
  } catch (const std::exception&) {
  }
  try {
    for (const std::string& line : text::split(read_host_file(src, "/proc/cpuinfo"), '\n')) {
      const std::string l = text::lower(line);
      if ((l.starts_with("model") || l.starts_with("hardware")) &&
          l.find("raspberry pi") != std::string::npos) {
        return true;
      }
    }
  } catch (const std::exception&) {
  }
  return false;
}

std::string read_rpi_serial(const hardware::Source& src) {
  if (!is_raspberry_pi(src)) return "";
  try {
    for (const std::string& line : text::split(read_host_file(src, "/proc/cpuinfo"), '\n')) {
      if (!text::lower(line).starts_with("serial")) continue;
      const std::size_t colon = line.find(':');
      std::string value =
          colon == std::string::npos ? "" : folded(std::string_view(line).substr(colon + 1));
      if (plausible_serial(value)) return value;
    }
  } catch (const std::exception& e) {
    logger()->warn("read RPi serial failed: {}", e.what());
  }
  return "";
}

// The lowest-named physical interface with a burned-in address. Derived addresses (first
// octet with the 0x02 bit, as the H3's on-board port has) differ between boots or boards.
std::string read_global_mac(const hardware::Source& src) {
  const fs::path net = files::under(src.root, "/sys/class/net");
  try {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(net)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::error_code ec;
      if (name == "lo" || !fs::exists(net / name / "device", ec)) continue;
      std::string address;
      try {
        address = folded(read_utf8(net / name / "address"));
      } catch (const std::exception&) {
        continue;
      }
      if (!mac::is_canonical(address) || address == "00:00:00:00:00:00") continue;
      if (std::stoi(address.substr(0, 2), nullptr, 16) & 0x02) continue;
      std::erase(address, ':');
      return address;
    }
  } catch (const std::exception& e) {
    logger()->warn("global MAC scan failed: {}", e.what());
  }
  return "";
}

std::string random_tlx_id() {
  std::array<unsigned char, 6> bytes{};
  secure_random::fill(bytes);
  return format_tlx_id(text::lower_hex(bytes));
}

const fs::path& tlx_id_dir() {
  static const fs::path dir = fs::path(TLX_ID_PATH).parent_path();
  return dir;
}

// The file is read by other programs: a directory we create is 0755 whatever the umask.
void ensure_directory() {
  if (fs::create_directories(tlx_id_dir())) {
    fs::permissions(tlx_id_dir(), fs::perms(0755));
  }
}

// An exclusive flock on the directory, held while a random identifier is chosen and stored.
class DirectoryLock {
 public:
  explicit DirectoryLock(const fs::path& dir)
      : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + dir.string());
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      close(fd_);
      throw std::system_error(saved, std::generic_category(), "lock " + dir.string());
    }
  }
  ~DirectoryLock() { close(fd_); }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_;
};

// What the identifier file holds: the identifier, or none with the reason why not (empty
// when the file is absent). Only these two cases may give way to a new identifier; any other
// failure to read the file is thrown as the file system's error.
struct Stored {
  std::optional<std::string> id;
  std::string problem;
};

Stored read_stored() {
  std::string raw;
  try {
    raw = files::read_all(TLX_ID_PATH);
  } catch (const std::system_error& e) {
    if (is_absence(e)) return {};
    throw;
  }
  if (text::drop_invalid_utf8(raw) != raw) {
    return {std::nullopt, fmt::format("tlx_id read failed: invalid UTF-8 in {}", TLX_ID_PATH)};
  }
  std::string value(text::strip(raw));
  if (is_well_formed(value)) return {std::move(value), ""};
  return {std::nullopt, "tlx_id file present but malformed: " + text::repr(value)};
}

// Without a hardware source every process must end up with the one stored identifier: two
// that both found no file would otherwise each store their own, and split the sales. A file
// that cannot be read right now still holds this box's identifier: replacing it would file
// every later sale under another box, so the failure goes to the caller instead.
std::string stored_fallback() {
  ensure_directory();
  const DirectoryLock lock(tlx_id_dir());
  Stored stored;
  try {
    stored = read_stored();
  } catch (const std::exception& e) {
    logger()->error("tlx_id file unreadable, identifier kept: {}", e.what());
    throw;
  }
  if (stored.id) return *stored.id;
  if (!stored.problem.empty()) logger()->warn("{}", stored.problem);
  std::string fresh = random_tlx_id();
  write_atomic(fresh);
  logger()->info(
      "no hardware identity source \u2014 generated random fallback TLX-ID {} and persisted",
      fresh);
  return fresh;
}

}  // namespace

std::optional<Identity> resolve_identity(const hardware::Source& src) {
  using Reader = std::string (*)(const hardware::Source&);
  const std::pair<const char*, Reader> chain[] = {
      {SRC_SMBIOS, read_smbios_uuid},
      {SRC_BOOT_MEDIUM, read_boot_medium_serial},
      {SRC_RPI_SERIAL, read_rpi_serial},
      {SRC_NIC_MAC, read_global_mac},
  };
  for (const auto& [source, reader] : chain) {
    std::string value = reader(src);
    if (!value.empty()) return Identity{source, std::move(value)};
  }
  return std::nullopt;
}

std::string compute(const hardware::Source& src) {
  const std::optional<Identity> identity = resolve_identity(src);
  if (!identity) throw NoHardwareIdentity();
  return format_tlx_id(sha256::hex(identity->value + std::string(SALT)).substr(0, 12));
}

std::string identity_source(const hardware::Source& src) {
  const std::optional<Identity> identity = resolve_identity(src);
  return identity ? identity->source : SRC_RANDOM;
}

std::string format_tlx_id(std::string_view twelve_hex) {
  const std::string up = text::upper(twelve_hex.substr(0, 12));
  return "TLX-" + up.substr(0, 6) + "-" + up.substr(std::min<std::size_t>(6, up.size()));
}

bool is_well_formed(std::string_view value) {
  if (value.size() != 17 || !text::starts_with_ci(value, "TLX-") || value[10] != '-') {
    return false;
  }
  const std::string digits = text::lower(value.substr(4, 6)) + text::lower(value.substr(11));
  return std::all_of(digits.begin(), digits.end(), is_hex_digit);
}

std::optional<std::string> read() {
  try {
    Stored stored = read_stored();
    if (!stored.problem.empty()) logger()->warn("{}", stored.problem);
    return std::move(stored.id);
  } catch (const std::exception& e) {
    logger()->warn("tlx_id read failed: {}", e.what());
  }
  return std::nullopt;
}

std::string read_or_generate(const hardware::Source& src) {
  std::string computed;
  try {
    computed = compute(src);
  } catch (const NoHardwareIdentity&) {
    return stored_fallback();
  }
  try {
    if (read() != computed) {
      write_atomic(computed);
      logger()->info("TLX-ID {} (source={}) written to {}", computed, identity_source(src),
                     TLX_ID_PATH);
    }
  } catch (const std::exception& e) {
    logger()->warn("could not sync tlx_id file: {}", e.what());
  }
  return computed;
}

void write_atomic(std::string_view tlx_id) {
  if (!is_well_formed(tlx_id)) {
    throw std::invalid_argument("refusing to persist malformed TLX-ID: " + text::repr(tlx_id));
  }
  ensure_directory();
  atomic_file::write(TLX_ID_PATH, std::string(tlx_id) + "\n", 0644);
}

}  // namespace taluvex::tlx_id
