// What the session daemon's tests (and its benchmark) share: rows of the state database as
// the portal and the router-API emulator leave them, the firewall table and neighbour entries
// in the sandbox's namespace, pass-through stand-ins over nft, ip and tc, and the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "built.hpp"
#include "coin/daemon_process.hpp"
#include "session/carry.hpp"
#include "session/daemon.hpp"
#include "support.hpp"

namespace taluvex::session {

// A failing comparison shows a carry as its devices and the time each began to fail.
void PrintTo(const Carry& carry, std::ostream* out);

}  // namespace taluvex::session

namespace taluvex::session::testing {

using coin::testing::DaemonProcess;
using coin::testing::eventually;
using taluvex::testing::FakeCommands;
using namespace std::chrono_literals;

inline const std::string SESSION_BIN = taluvex::testing::built("taluvex_session");

// A fresh state database holding every table the daemon reads.
void fresh_state();

struct VoucherSpec {
  std::string code;
  std::string mac;
  std::string status = "active";
  std::int64_t minutes_total = 60;
  std::int64_t minutes_used = 0;
  std::int64_t expires_at = 0;
  std::optional<std::string> client_ip;
};
void add_voucher(const VoucherSpec& v);

struct StoredVoucher {
  std::string status;
  std::int64_t minutes_used = 0;
  std::int64_t minutes_total = 0;
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> last_seen_at;
};
StoredVoucher voucher(const std::string& code);

struct GrantSpec {
  std::string name;
  std::string mac;
  std::int64_t vlan = 12;
  std::string status = "active";
  std::int64_t limit = 0;
  std::int64_t used = 0;
  std::optional<std::int64_t> expires_at;
  std::string client_ip;
};
std::int64_t add_grant(const GrantSpec& g);

struct StoredGrant {
  std::string status;
  std::int64_t used_s = 0;
  std::optional<std::int64_t> last_seen_at;
  std::int64_t updated_at = 0;
};
StoredGrant grant(const std::string& name);

// Triggers that refuse every update of the table after its first n updates (those that changed
// a row), whichever order a pass writes the rows in.
void refuse_updates_after(const std::string& table, std::size_t n);

// Runs the pass with the table renamed away once the pass has read its rows (at its first
// reading of the authorized set): every later read of what is still active fails. What the pass
// raised (a database error), empty when it raised nothing.
std::string raised_with_table_gone(const std::string& table, const std::function<void()>& pass);

// Runs a command that must succeed; its standard output.
std::string host(const std::vector<std::string>& argv, const std::string& input = "");

// The system's table with its sets, and the two runtime chains, all empty.
void load_sets();
// The authorized set: MAC to the time-out it was added with.
std::map<std::string, std::optional<std::int64_t>> authorized();
// A veth named as on the box, up (its peer is <name>p); made once per test binary.
void veth(const std::string& name);
void neighbour(const std::string& ip, const std::string& mac, const std::string& dev,
               const std::string& nud = "reachable");

// One call of a stand-in held at its start, before the real program runs, until the test lets
// it go: a command under way for as long as the test needs, whatever the machine's speed.
class HeldCall {
 public:
  explicit HeldCall(std::filesystem::path fifo);
  ~HeldCall();  // lets the call go, or the hold lapse when no call came
  HeldCall(const HeldCall&) = delete;
  HeldCall& operator=(const HeldCall&) = delete;

  // Until the call is held; false when none came within limit.
  bool wait(std::chrono::seconds limit = 30s);
  void release();

 private:
  std::filesystem::path fifo_;
  int fd_ = -1;
};

// The pass-through stand-ins (tests/session/pass-through) bound over /usr/sbin/nft,
// /usr/sbin/ip and /usr/sbin/tc, the real programs kept in a fresh directory of this instance
// (TALUVEX_REAL_DIR); the calls land in the FakeCommands log (tc's as tests/support/tc-stand-in
// records them). Refuses (std::runtime_error) to start over stand-ins already in place.
class HostStandIns {
 public:
  explicit HostStandIns(const FakeCommands& fake);
  ~HostStandIns();
  HostStandIns(const HostStandIns&) = delete;
  HostStandIns& operator=(const HostStandIns&) = delete;

  // Calls of name whose words contain words fail with message / wait seconds first.
  void fail(const std::string& name, const std::string& words, const std::string& message);
  void sleep(const std::string& name, const std::string& words, double seconds);
  // The next call of name whose words contain words, held; the calls after it run at once.
  HeldCall hold(const std::string& name, const std::string& words);
  void clear_rules();
  // Processes of name started so far (a tc batch counts once).
  std::size_t processes(const std::string& name) const;

 private:
  void rule(const std::string& name, const std::string& line);
  const FakeCommands& fake_;
  taluvex::testing::TempDir real_dir_{"/run"};
  int holds_ = 0;
  // The real programs, then the stand-ins over them: undone in reverse.
  std::vector<std::unique_ptr<taluvex::testing::KeptProgram>> real_;
  std::vector<std::unique_ptr<taluvex::testing::ScopedMount>> stand_ins_;
};

// The HTB classes on an interface as "1:96" ids, read with the real tc (the one a live
// HostStandIns keeps, or /usr/sbin/tc); not the classes a removal parked.
std::set<std::string> tc_class_ids(const std::string& iface);

// The box as the in-process passes meet it: a fresh state database with segment 12, the
// veths eth0 (WAN), eth1 (primary LAN, 10.0.10.0/24) and eth0.12, the system's table with
// its sets and runtime chains, and the shaping trees. tc must be reachable for the fw
// filters (HostStandIns, or TcStandIn).
void fresh_box();

// The element time-out of a MAC the tests authorize: longer than any test, so that nothing
// lapses unless a pass refreshed it with its own window.
inline constexpr std::int64_t CONNECTED_S = 3600;

// What the portal gives a connected client: its MAC in the authorized set (CONNECTED_S), the
// mark and tether counters of its address, and its classes; vlan none for the primary
// LAN.
struct Client {
  std::string ip;
  std::string mac;
  std::optional<std::int64_t> vlan;
};
void connect_clients(const std::vector<Client>& clients);

// Which of those objects exist now.
struct ClientObjects {
  bool authorized = false;
  bool mark = false;
  bool tether = false;
  bool download_class = false;
  bool upload_class = false;
  bool operator==(const ClientObjects&) const = default;
};
inline constexpr ClientObjects ALL_OBJECTS{true, true, true, true, true};
inline constexpr ClientObjects SHAPING_ONLY{false, true, true, true, true};
inline constexpr ClientObjects NO_OBJECTS{};
ClientObjects client_objects(const std::string& ip, const std::string& mac,
                             std::optional<std::int64_t> vlan = std::nullopt);

// The daemon's billing_passes; the other steps do nothing.
Passes daemon_passes(const Timing& timing);

// The in-process passes' fixture: the daemon's logging (its own lines, the shared modules'
// warnings), a fresh box, the clock pinned half a second past NOW, and the stand-ins.
class BoxTest : public ::testing::Test {
 public:
  static constexpr std::int64_t NOW = 1'800'000'000;

 protected:
  void SetUp() override;
  void TearDown() override;
  // Connects the clients; those also listed near get a neighbour entry on their interface.
  void connect_near(const std::vector<Client>& clients, const std::vector<Client>& near = {});
  FakeCommands fake;
  HostStandIns stand_ins{fake};
};

// A box whose monotonic clock is pinned too, for passes that expire things by it: the test
// moves both clocks together with at().
class PinnedClocksTest : public BoxTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Both clocks at `seconds` after NOW, the monotonic one after where it stood at the set-up.
  void at(std::int64_t seconds);

 private:
  std::int64_t t0_ = 0;
};

}  // namespace taluvex::session::testing
