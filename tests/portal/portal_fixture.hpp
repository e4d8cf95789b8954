// What the portal's tests share: rows of the state database as the other services write
// them, and `ip` under watch. The stand-in over /usr/sbin/ip records every run; it answers
// neighbour listings from a table the test writes, or hands every call to the real ip.
#pragma once

#include <sys/mount.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/base/db.hpp"
#include "support.hpp"

namespace taluvex::portal::testing {

using taluvex::testing::FakeCommands;
using taluvex::testing::ScopedMount;

inline void add_voucher(const std::string& code, const std::string& mac,
                        const std::string& status = "active") {
  db::exec(
      "INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, created_at, expires_at, "
      "status, source, paid_pesos, paid_coins) VALUES (?, ?, 60, 60, 1, 4102444800, ?, 'vend', "
      "5, 5)",
      code, mac, status);
}

inline void add_grant(std::int64_t vlan, const std::string& name, const std::string& mac,
                      const std::string& status = "active") {
  db::exec(
      "INSERT INTO guest_grants(vlan, ros_id, name, mac, status, created_at, updated_at) "
      "VALUES (?, '*1', ?, ?, ?, 1, 1)",
      vlan, name, mac, status);
}

// The ip runs of a kind, by their argv after the program name.
inline std::vector<std::vector<std::string>> ip_runs(const FakeCommands& fake,
                                                     const std::string& first_words) {
  std::vector<std::vector<std::string>> out;
  for (const auto& call : fake.calls("ip")) {
    std::string words;
    for (std::size_t i = 1; i < call.size(); ++i) words += (i > 1 ? " " : "") + call[i];
    if (words.starts_with(first_words)) out.emplace_back(call.begin() + 1, call.end());
  }
  return out;
}

// Neighbour listings from files: the test writes each interface's JSON with neighbours().
class FakeIp {
 public:
  explicit FakeIp(FakeCommands& fake) : fake_(fake), mount_(taluvex::testing::stand_in(IP)) {
    fake_.script("ip",
                 "for ((i = 1; i <= $#; i++)); do [ \"${!i}\" = dev ] && j=$((i + 1)) && "
                 "dev=${!j}; done\n"
                 "f=\"$TALUVEX_FAKE_DIR/neigh.$dev.json\"\n"
                 "if [ -f \"$f\" ]; then cat \"$f\"; else echo '[]'; fi\n");
  }
  void neighbours(const std::string& iface, const std::string& json) {
    taluvex::testing::write_file(fake_.dir() / ("neigh." + iface + ".json"), json);
  }
  static constexpr const char* IP = "/usr/sbin/ip";

 private:
  FakeCommands& fake_;
  ScopedMount mount_;
};

// Every run of program recorded under its name, then done by the real program (its file
// bound to a path under /run first). before_exec is shell run ahead of that.
class Watched {
 public:
  Watched(FakeCommands& fake, const std::string& program, const std::string& name,
          const std::string& before_exec = "")
      : real_path_("/run/taluvex-real-" + name) {
    taluvex::testing::write_file(real_path_, "");
    real_.emplace(program, real_path_, nullptr, MS_BIND);
    stand_in_.emplace(std::string(std::getenv("TALUVEX_SUPPORT_DIR")) + "/fakebin/_fake", program,
                      nullptr, MS_BIND);
    fake.script(name, before_exec + "exec " + real_path_ + " \"$@\"\n");
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  ~Watched() {
    stand_in_.reset();
    real_.reset();
  }

 private:
  std::string real_path_;
  std::optional<ScopedMount> real_;
  std::optional<ScopedMount> stand_in_;
};

// Every ip run recorded, then done by the real ip. While gate() holds, a neighbour listing
// waits (its run already recorded) until release().
class WatchedIp : public Watched {
 public:
  explicit WatchedIp(FakeCommands& fake)
      : Watched(fake, FakeIp::IP, "ip",
                "gate=\"$TALUVEX_FAKE_DIR/ip.gate\"\n"
                "if [ \"$2\" = neigh ]; then\n"
                "  while [ -e \"$gate\" ]; do sleep 0.01; done\n"
                "fi\n"),
        fake_(fake) {}
  void gate() { taluvex::testing::write_file(fake_.dir() / "ip.gate", ""); }
  void release() { std::filesystem::remove(fake_.dir() / "ip.gate"); }

 private:
  FakeCommands& fake_;
};

}  // namespace taluvex::portal::testing
