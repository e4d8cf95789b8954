// What the portal's tests share: rows of the state database as the other services write
// them, the kernel's neighbour table as a test wants it, and programs under watch: a
// stand-in over the program records every run and hands it to the real one.
#pragma once

#include <sys/mount.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/base/json.hpp"
#include "common/base/text.hpp"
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

// The runs of a program (under its FakeCommands name) whose argv after the program name
// begins with first_words.
inline std::vector<std::vector<std::string>> runs_of(const FakeCommands& fake,
                                                     const std::string& name,
                                                     const std::string& first_words) {
  std::vector<std::vector<std::string>> out;
  for (const auto& call : fake.calls(name)) {
    std::string words;
    for (std::size_t i = 1; i < call.size(); ++i) words += (i > 1 ? " " : "") + call[i];
    if (words.starts_with(first_words)) out.emplace_back(call.begin() + 1, call.end());
  }
  return out;
}
inline std::vector<std::vector<std::string>> ip_runs(const FakeCommands& fake,
                                                     const std::string& first_words) {
  return runs_of(fake, "ip", first_words);
}

// The box's neighbour table as the test writes it: an interface's entries given as
// `ip -j neigh show` prints them (dst, lladdr, state) are put into the kernel, in place of
// the interface's earlier ones. An interface that does not exist is made, as a veth, and
// deleted with the table.
class NeighbourTable {
 public:
  NeighbourTable() = default;
  NeighbourTable(const NeighbourTable&) = delete;
  NeighbourTable& operator=(const NeighbourTable&) = delete;
  ~NeighbourTable() {
    for (const std::string& iface : made_) command::run({"ip", "link", "delete", iface});
  }

  void neighbours(const std::string& iface, const std::string& json) {
    if (!std::filesystem::exists("/sys/class/net/" + iface)) {
      taluvex::testing::run_ok(
          {"ip", "link", "add", iface, "type", "veth", "peer", "name", iface + "-p"});
      made_.push_back(iface);
    }
    taluvex::testing::run_ok({"ip", "link", "set", iface, "up"});
    taluvex::testing::run_ok({"ip", "neigh", "flush", "dev", iface, "nud", "all"});
    for (const nlohmann::json& entry : nlohmann::json::parse(json)) {
      std::vector<std::string> argv{"ip", "neigh", "replace", entry.at("dst")};
      if (entry.contains("lladdr")) argv.insert(argv.end(), {"lladdr", entry["lladdr"]});
      const nlohmann::json state = entry.value("state", nlohmann::json::array({"STALE"}));
      argv.insert(argv.end(), {"dev", iface, "nud", text::lower(state.at(0).get<std::string>())});
      taluvex::testing::run_ok(argv);
    }
  }

 private:
  std::vector<std::string> made_;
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

// Every ip run recorded, then done by the real ip.
class WatchedIp : public Watched {
 public:
  static constexpr const char* IP = "/usr/sbin/ip";
  explicit WatchedIp(FakeCommands& fake) : Watched(fake, IP, "ip") {}
};

// Every nft run recorded, then done by the real nft. While gate() holds, the creation of a
// chain waits (its run already recorded) until release().
class GatedNft : public Watched {
 public:
  explicit GatedNft(FakeCommands& fake)
      : Watched(fake, "/usr/sbin/nft", "nft",
                "gate=\"$TALUVEX_FAKE_DIR/nft.gate\"\n"
                "if [ \"$1\" = add ] && [ \"$2\" = chain ]; then\n"
                "  while [ -e \"$gate\" ]; do sleep 0.01; done\n"
                "fi\n"),
        fake_(fake) {}
  void gate() { taluvex::testing::write_file(fake_.dir() / "nft.gate", ""); }
  void release() { std::filesystem::remove(fake_.dir() / "nft.gate"); }

 private:
  FakeCommands& fake_;
};

}  // namespace taluvex::portal::testing
