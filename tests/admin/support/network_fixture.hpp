// The box the network page's routes meet in the sandbox: the WAN eth0, the LAN eth1 with
// 10.0.10.1/24, a spare port eth2, the state database with the LAN's tables and the audit log,
// the fake nmcli and systemctl, and the dnsmasq file and ruleset deployed for the LAN as it
// stands. Helpers read back what a route left: config rows, audit rows, the fake commands.
#pragma once

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "admin/frame/audit.hpp"
#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/address_reservations.hpp"
#include "common/lan/dnsmasq_render.hpp"
#include "common/lan/lan_guard.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "lan_box.hpp"
#include "support.hpp"

namespace taluvex::testing {

using Calls = std::vector<std::vector<std::string>>;

struct AuditRow {
  std::string action;
  std::string target_kind;
  std::string target_id;
  std::string details;  // details_json, "" for NULL
};

inline std::vector<AuditRow> audit_rows() {
  std::vector<AuditRow> rows;
  SQLite::Database conn = db::open_db(true);
  SQLite::Statement q(conn,
                      "SELECT action, COALESCE(target_kind, ''), COALESCE(target_id, ''), "
                      "COALESCE(details_json, '') FROM audit_log ORDER BY id");
  while (q.executeStep()) {
    rows.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(),
                    q.getColumn(2).getString(), q.getColumn(3).getString()});
  }
  return rows;
}

inline std::vector<std::string> audit_actions() {
  std::vector<std::string> actions;
  for (const AuditRow& row : audit_rows()) actions.push_back(row.action);
  return actions;
}

// Whether `dnsmasq --test` accepts the file.
inline bool dnsmasq_accepts(const std::filesystem::path& conf) {
  return command::run({"dnsmasq", "--test", "--conf-file=" + conf.string()}).ok();
}

// Address of an interface as the kernel has it ("10.0.10.1/24"), in order.
inline std::vector<std::string> addresses_of(const std::string& iface) {
  const command::Result r = command::run({"ip", "-o", "-4", "addr", "show", "dev", iface});
  std::vector<std::string> out;
  for (const std::string& line : text::split(r.out, '\n')) {
    const std::vector<std::string> words = text::split_space(line);
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "inet") out.push_back(words[i + 1]);
    }
  }
  return out;
}

// The interface with exactly this address (or none for "").
inline void set_address(const std::string& iface, const std::string& cidr) {
  run_ok({"ip", "addr", "flush", "dev", iface});
  if (!cidr.empty()) run_ok({"ip", "addr", "add", cidr, "dev", iface});
  run_ok({"ip", "link", "set", iface, "up"});
}

// Waits until `times` fake calls equal the argv; fails the test otherwise. The bound is wide:
// the session daemon's start and revert under a loaded machine's sanitizers take their time.
inline void wait_for_call(const FakeCommands& fake, const std::vector<std::string>& argv,
                          std::size_t times = 1) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    const auto calls = fake.calls();
    if (static_cast<std::size_t>(std::count(calls.begin(), calls.end(), argv)) >= times) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "fewer than " << times << " calls of " << text::join(argv, " ");
}

// The calls from the first that equals `from` on, in order.
inline Calls calls_from(const FakeCommands& fake, const std::vector<std::string>& from) {
  Calls all = fake.calls();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == from) return Calls(all.begin() + static_cast<std::ptrdiff_t>(i), all.end());
  }
  return {};
}

// The calls but the WAN address read, which every check against the box's networks makes:
// what a refused change must leave empty.
inline Calls changing_calls(const FakeCommands& fake) {
  // The WAN's addresses: eth0's and its PPPoE session's.
  const Calls wan_reads = {{"nmcli", "-g", "IP4.ADDRESS", "device", "show", "eth0"},
                           {"nmcli", "-g", "IP4.ADDRESS", "device", "show", "wanppp"}};
  Calls changing;
  for (const auto& call : fake.calls()) {
    if (std::find(wan_reads.begin(), wan_reads.end(), call) == wan_reads.end()) {
      changing.push_back(call);
    }
  }
  return changing;
}

class NetworkBox : public StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    address_reservations::init();
    remote_vendos::init();
    admin::audit::init_audit_log();
    settings_store::set_value("lan_iface", std::string("eth1"));
    for (const char* link : {"eth0", "eth1", "eth2"}) add_link(link);
    remove_link("eth0.10");
    set_address("eth1", "10.0.10.1/24");
    set_address("eth2", "");
    nm_.reset();
    fallback_up_makes_eth0_10(nm_);
    deploy_lan_files(nm_);
  }

  FakeCommands fake_;
  FakeNetworkManager nm_{fake_};
};

// The state database moved aside for the scope, as a failing disk would make it disappear.
class DatabaseAway {
 public:
  DatabaseAway() {
    db::close_shared_read();
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string path = std::string(db::DB_PATH) + suffix;
      if (std::filesystem::exists(path)) std::filesystem::rename(path, path + ".away");
    }
  }
  ~DatabaseAway() {
    db::close_shared_read();
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string path = std::string(db::DB_PATH) + suffix;
      std::filesystem::remove(path);
      if (std::filesystem::exists(path + ".away")) std::filesystem::rename(path + ".away", path);
    }
  }
  DatabaseAway(const DatabaseAway&) = delete;
  DatabaseAway& operator=(const DatabaseAway&) = delete;
};

}  // namespace taluvex::testing
