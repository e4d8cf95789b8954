// Fixtures of the device identifier: a tree standing for the host's /sys and /proc with a
// pinned machine name, its identity sources laid out as the kernel lays them out; and a
// read-only /etc.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/config/hardware.hpp"
#include "support.hpp"

namespace taluvex::testing {

class HostTree {
 public:
  // Starts with the root file system on an overlay (no boot medium) and no network device.
  explicit HostTree(std::string machine = "armv7l") : machine_(std::move(machine)) {
    root_on("overlay");
    std::filesystem::create_directories(at("/sys/class/net"));
  }

  std::filesystem::path at(const std::string& abs) const {
    return dir_.path() / std::filesystem::path(abs).relative_path();
  }
  void put(const std::string& abs, const std::string& content) const {
    std::filesystem::create_directories(at(abs).parent_path());
    write_file(at(abs), content);
  }
  void remove(const std::string& abs) const { std::filesystem::remove_all(at(abs)); }

  // /proc/mounts with the root file system mounted from source.
  void root_on(const std::string& source) const {
    put("/proc/mounts", "sysfs /sys sysfs rw 0 0\n" + source + " / ext4 rw,relatime 0 0\n" +
                            "/dev/sdz1 / ext4 rw 0 0\n");
  }
  // /sys/class/block/<part> links into the disk's device directory, as sysfs does.
  void partition(const std::string& disk, const std::string& part) const {
    put("/sys/devices/platform/block/" + disk + "/" + part + "/partition", "2\n");
    std::filesystem::create_directories(at("/sys/class/block"));
    std::filesystem::create_directory_symlink(
        "../../devices/platform/block/" + disk + "/" + part, at("/sys/class/block/" + part));
  }
  void whole_disk(const std::string& disk) const {
    put("/sys/devices/platform/block/" + disk + "/size", "1000\n");
    std::filesystem::create_directories(at("/sys/class/block"));
    std::filesystem::create_directory_symlink("../../devices/platform/block/" + disk,
                                              at("/sys/class/block/" + disk));
  }
  // A network interface; a physical one has a device entry, a virtual one none.
  void nic(const std::string& name, const std::string& address, bool physical = true) const {
    put("/sys/class/net/" + name + "/address", address + "\n");
    if (physical) std::filesystem::create_directories(at("/sys/class/net/" + name + "/device"));
  }

  hardware::Source source() const { return hardware::Source{dir_.path(), machine_}; }

 private:
  TempDir dir_;
  std::string machine_;
};

// /etc made read-only for the scope: a bind of the sandbox's /etc over itself, remounted
// read-only, and removed as one mount.
class ReadOnlyEtc {
 public:
  ReadOnlyEtc() {
    if (mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      throw std::system_error(errno, std::generic_category(), "remount /etc read-only");
    }
  }

 private:
  ScopedMount bind_{"/etc", "/etc", nullptr, MS_BIND};
};

}  // namespace taluvex::testing
