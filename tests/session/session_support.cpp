#include "session_support.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <utility>

#include "common/access/guest_grants.hpp"
#include "common/base/clock.hpp"
#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/base/json.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft.hpp"
#include "common/firewall/nft/internal.hpp"
#include "common/firewall/tc.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/records/traffic_archive.hpp"
#include "session/carry.hpp"
#include "session/clock_watch.hpp"
#include "session/logger.hpp"

namespace taluvex::session {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Carry's own namespace.
// With aa and bb held, aa failing since 5 and an unheld cc failing since 7, it prints {aa failing
// since 5, bb; not held, failing since 7: cc}.
void PrintTo(const Carry& carry, std::ostream* out) {
  const char* separator = "";
  *out << "{";
  for (const std::string& mac : carry.macs) {
    *out << std::exchange(separator, ", ") << mac;
    const auto failing = carry.failing_since.find(mac);
    if (failing != carry.failing_since.end()) *out << " failing since " << failing->second;
  }
  // Failing entries without a held MAC are printed too; otherwise two unequal carries could look
  // the same in a failed comparison.
  for (const auto& [mac, since] : carry.failing_since) {
    if (!carry.macs.contains(mac)) *out << "; not held, failing since " << since << ": " << mac;
  }
  *out << "}";
}

}  // namespace taluvex::session

namespace taluvex::session::testing {

namespace fs = std::filesystem;

namespace {

// The timeout flag lets an element carry its own expiry, which the authorized MACs need. Entries
// of vendo_bypass have none and stay until they are removed.
constexpr const char* SETS =
    "table inet taluvex {\n"
    "  set authorized_macs { type ether_addr; flags timeout; }\n"
    "  set vendo_bypass { type ether_addr . ipv4_addr; }\n"
    "  set walled_garden { type ipv4_addr; flags timeout; }\n"
    "}\n";

// The one list behind keeping, covering and clearing rules. A name added here must exist in
// /usr/sbin.
constexpr const char* PROGRAMS[] = {"nft", "ip", "tc"};

}  // namespace

// The database is replaced first, since the init calls after it work on the new one.
void fresh_state() {
  taluvex::testing::fresh_db();
  // What an earlier test's daemon left for its next start is not this test's.
  std::filesystem::remove(taluvex::session::CARRY_PATH);
  guest_grants::init();
  remote_vendos::init();
  traffic_archive::init();
  init_clock_base();
}

// One trigger counts each updated row and the other refuses once the count has reached n. With n =
// 2, two rows pass and the third finds 2 >= 2; with n = 0 the first is refused. ABORT undoes the
// whole statement, including what it had added to the count. The table name is pasted into the
// SQL, so it must be a plain identifier, and a second call for the same table needs a fresh
// database first.
void refuse_updates_after(const std::string& table, std::size_t n) {
  taluvex::testing::exec_sql(
      "CREATE TABLE updates_of_" + table + "(n INTEGER); INSERT INTO updates_of_" + table +
      " VALUES (0); CREATE TRIGGER count_" + table + " AFTER UPDATE ON " + table +
      " BEGIN UPDATE updates_of_" + table + " SET n = n + 1; END; CREATE TRIGGER refuse_" +
      table + " BEFORE UPDATE ON " + table + " WHEN (SELECT n FROM updates_of_" + table +
      ") >= " + std::to_string(n) + " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
}

// An empty result also comes back when the pass never reads the authorized set, as the table is
// then never renamed. Exceptions other than the database's go through to the caller. The table
// stays renamed afterwards, so the test cannot read it under its old name.
std::string raised_with_table_gone(const std::string& table, const std::function<void()>& pass) {
  bool gone = false;
  const nft::internal::ScopedSeams renaming({.before_dumping_authorized = [&] {
    // The hook can run at several dumps in one pass. Only the first may rename, because a second
    // attempt would fail by itself and hide the error being looked for.
    if (!std::exchange(gone, true)) {
      taluvex::testing::exec_sql("ALTER TABLE " + table + " RENAME TO " + table + "_gone");
    }
  }});
  try {
    pass();
  } catch (const SQLite::Exception& e) {
    return e.what();
  }
  return "";
}

void add_voucher(const VoucherSpec& v) {
  db::exec(
      "INSERT INTO vouchers(code, mac, minutes_total, minutes_used, validity_minutes, "
      "created_at, expires_at, status, source, paid_pesos, paid_coins, client_ip) "
      "VALUES (?, ?, ?, ?, 60, 1, ?, ?, 'vend', 5, 5, ?)",
      v.code, v.mac, v.minutes_total, v.minutes_used, v.expires_at, v.status, v.client_ip);
}

StoredVoucher voucher(const std::string& code) {
  SQLite::Database conn = db::open_db(true);
  SQLite::Statement q(conn,
                      "SELECT status, minutes_used, minutes_total, expires_at, last_seen_at "
                      "FROM vouchers WHERE code=?");
  q.bind(1, code);
  if (!q.executeStep()) throw std::runtime_error("no voucher " + code);
  return {q.getColumn(0).getString(), q.getColumn(1).getInt64(), q.getColumn(2).getInt64(),
          q.getColumn(3).getInt64(), db::optional_int(q.getColumn(4))};
}

// The insert and the id share one connection, as SQLite keeps the last row id per connection. Both
// timestamps start at 1, so a later updated_at other than 1 shows that the row was written.
std::int64_t add_grant(const GrantSpec& g) {
  SQLite::Database conn = db::open_db(false);
  db::exec_in(conn,
              "INSERT INTO guest_grants(vlan, ros_id, name, mac, status, limit_uptime_s, used_s, "
              "expires_at, client_ip, created_at, updated_at) "
              "VALUES (?, '*1', ?, ?, ?, ?, ?, ?, ?, 1, 1)",
              g.vlan, g.name, g.mac, g.status, g.limit, g.used, g.expires_at, g.client_ip);
  return conn.getLastInsertRowid();
}

StoredGrant grant(const std::string& name) {
  SQLite::Database conn = db::open_db(true);
  SQLite::Statement q(conn,
                      "SELECT status, used_s, last_seen_at, updated_at FROM guest_grants "
                      "WHERE name=?");
  q.bind(1, name);
  if (!q.executeStep()) throw std::runtime_error("no grant " + name);
  return {q.getColumn(0).getString(), q.getColumn(1).getInt64(), db::optional_int(q.getColumn(2)),
          q.getColumn(3).getInt64()};
}

std::string host(const std::vector<std::string>& argv, const std::string& input) {
  const command::Result r =
      command::run(argv, {.timeout = std::chrono::seconds(20), .input = input});
  if (!r.ok()) throw std::runtime_error(command::describe(argv) + ": " + r.message());
  return r.out;
}

// The flush and the new table go to nft in one script, which it applies as a whole. The chains
// come after, because the flush takes every earlier table away.
void load_sets() {
  host({"nft", "-f", "-"}, std::string("flush ruleset\n") + SETS);
  nft::reset_client_mark_chain();
  nft::reset_tether_chain();
}

// A failed read throws, so that it cannot pass for an empty set.
std::map<std::string, std::optional<std::int64_t>> authorized() {
  std::map<std::string, std::optional<std::int64_t>> out;
  const std::optional<std::vector<nft::AuthorizedMac>> elements = nft::read_authorized_macs();
  if (!elements) throw std::runtime_error("the authorized set cannot be read");
  for (const nft::AuthorizedMac& e : *elements) out[e.mac] = e.timeout_s;
  return out;
}

// Both ends are set up because a veth has no carrier while its peer is down. The added p counts
// towards the kernel's limit of 15 characters for a name.
void veth(const std::string& name) {
  if (fs::exists("/sys/class/net/" + name)) return;
  host({"ip", "link", "add", name, "type", "veth", "peer", "name", name + "p"});
  host({"ip", "link", "set", name, "up"});
  host({"ip", "link", "set", name + "p", "up"});
}

// With replace, a second call for the same address changes its MAC or state, where add would fail.
void neighbour(const std::string& ip, const std::string& mac, const std::string& dev,
               const std::string& nud) {
  host({"ip", "neigh", "replace", ip, "lladdr", mac, "dev", dev, "nud", nud});
}

HostStandIns::HostStandIns(const FakeCommands& fake) : fake_(fake) {
  const char* support_dir = std::getenv("TALUVEX_SUPPORT_DIR");
  if (!support_dir) throw std::runtime_error("stand-ins exist only inside the sandbox");
  const fs::path script = fs::path(support_dir).parent_path() / "session" / "pass-through";
  // Every real program is kept before any stand-in goes over one: a stand-in in place is
  // refused before anything is mounted.
  for (const char* name : PROGRAMS) {
    real_.push_back(std::make_unique<taluvex::testing::KeptProgram>(fs::path("/usr/sbin") / name,
                                                                    real_dir_.path()));
  }
  for (const char* name : PROGRAMS) {
    stand_ins_.push_back(std::make_unique<taluvex::testing::ScopedMount>(
        script.string(), fs::path("/usr/sbin") / name, nullptr, MS_BIND));
  }
  // Set last, so a constructor that throws earlier leaves no variable behind. In that case the
  // members still undo themselves, stand_ins_ before real_ as they are declared in the opposite
  // order.
  setenv("TALUVEX_REAL_DIR", real_dir_.path().c_str(), 1);
}

// The mounts come off before the kept programs go, so the paths in /usr/sbin are uncovered while
// the real copies still exist.
HostStandIns::~HostStandIns() {
  unsetenv("TALUVEX_REAL_DIR");
  stand_ins_.clear();
  real_.clear();
}

// Rules are appended, so several can hold for one program. Tabs separate the fields: fail("tc",
// "class add", "busy") adds fail, class add and busy to tc.rules, so words must not contain a tab.
void HostStandIns::rule(const std::string& name, const std::string& line) {
  std::ofstream(fake_.dir() / (name + ".rules"), std::ios::app) << line << '\n';
}

void HostStandIns::fail(const std::string& name, const std::string& words,
                        const std::string& message) {
  rule(name, "fail\t" + words + "\t" + message);
}

void HostStandIns::sleep(const std::string& name, const std::string& words, double seconds) {
  rule(name, "sleep\t" + words + "\t" + std::to_string(seconds));
}

// The counter gives each hold a fifo of its own, such as tc.1.hold. The fifo exists before the
// rule that names it, so a call that reads the rule finds it. Keep the returned object: dropping
// it releases the hold at once.
HeldCall HostStandIns::hold(const std::string& name, const std::string& words) {
  const fs::path fifo = fake_.dir() / (name + "." + std::to_string(++holds_) + ".hold");
  if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo.string());
  rule(name, "hold\t" + words + "\t" + fifo.string());
  return HeldCall(fifo);
}

HeldCall::HeldCall(fs::path fifo) : fifo_(std::move(fifo)) {}

// A call may be waiting even if wait never saw it, so one more open is tried. It succeeds when a
// reader is there, and closing then lets that reader go; with no reader it fails and there is
// nothing to close.
HeldCall::~HeldCall() {
  // A call that opens the fifo after it is gone runs at once.
  if (fd_ < 0) fd_ = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  fs::remove(fifo_);
  release();
}

// A non-blocking open for writing fails while a fifo has no reader, so success itself proves that
// the call has arrived. The descriptor stays open in fd_, which keeps the reader from seeing end
// of file.
bool HeldCall::wait(std::chrono::seconds limit) {
  // Opened for writing only once the held call has it open for reading.
  return eventually(
      [&] { return (fd_ = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, limit);
}

// Nothing is written: closing the write end gives the reader end of file. Resetting fd_ makes a
// second release, or the destructor's, harmless.
void HeldCall::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// Only the rules go. Calls already logged still count in processes().
void HostStandIns::clear_rules() {
  for (const char* name : PROGRAMS) fs::remove(fake_.dir() / (std::string(name) + ".rules"));
}

std::size_t HostStandIns::processes(const std::string& name) const {
  return fake_.calls(name).size();
}

// Lists through the real tc, so the test's own look is neither logged nor delayed by a rule. A
// line starting class htb 1:96 gives 1:96.
std::set<std::string> tc_class_ids(const std::string& iface) {
  const char* real_dir = std::getenv("TALUVEX_REAL_DIR");
  const std::string tc = real_dir ? (fs::path(real_dir) / "tc").string() : "tc";
  std::set<std::string> ids;
  static const std::regex line(R"(class htb (\S+) )");
  for (const std::string& l : text::split(host({tc, "class", "show", "dev", iface}), '\n')) {
    std::smatch m;
    // A parked class (prio 7) is what a removal leaves: it shapes no one.
    if (std::regex_search(l, m, line) && l.find(" prio 7 ") == std::string::npos) {
      ids.insert(m[1].str());
    }
  }
  return ids;
}

// eth0.12 is a veth of its own here, not a VLAN on eth0, so its traffic does not cross eth0. The
// links must exist before the root qdiscs can be attached to them.
void fresh_box() {
  fresh_state();
  remote_vendos::insert_row(12);
  for (const char* name : {"eth0", "eth1", "eth0.12"}) veth(name);
  load_sets();
  tc::setup_root_qdiscs(100000, 50000);
}

namespace {

std::string client_iface(std::optional<std::int64_t> vlan) {
  return vlan ? remote_vendos::vlan_iface(*vlan) : "eth1";
}

// Whether the chain's listing holds the text; a missing chain holds nothing.
// Whether the clients' map or set holds an element of the address (on any interface).
bool lookup_holds(const char* kind, const char* name, const std::string& ip) {
  // Run directly and not through host, because a missing map or set should answer false here and
  // not throw.
  const command::Result r = command::run({"nft", "list", kind, "inet", "taluvex", name},
                                         {.timeout = std::chrono::seconds(20), .input = ""});
  return r.ok() && r.out.find(". " + ip + " ") != std::string::npos;
}

}  // namespace

void connect_clients(const std::vector<Client>& clients) {
  std::vector<nft::MacTimeout> macs;
  std::vector<tc::ClientCap> caps;
  for (const Client& c : clients) {
    macs.push_back({c.mac, CONNECTED_S});
    // The mark is the class minor worked out from the same address and segment as the cap below,
    // so mark and class agree.
    nft::add_client_mark(c.ip, tc::class_minor_for_ip(c.ip, c.vlan), client_iface(c.vlan));
    nft::add_client_tether_counters(c.ip, client_iface(c.vlan));
    caps.push_back({c.ip, 2000, 1000, c.vlan});
  }
  // MACs and caps are gathered in the loop and applied in one batch each; a non-empty answer is
  // treated as a refusal.
  if (!nft::apply_authorized_changes(macs, {}).empty()) throw std::runtime_error("nft refused");
  if (!tc::add_client_classes(caps).empty()) throw std::runtime_error("tc refused");
}

ClientObjects client_objects(const std::string& ip, const std::string& mac,
                             std::optional<std::int64_t> vlan) {
  ClientObjects o;
  o.authorized = authorized().contains(mac);
  o.mark = lookup_holds("map", nft::CLIENT_MARK_MAP, ip);
  o.tether = lookup_holds("set", nft::TETHER_OWN_SET, ip);
  // One id serves both directions. Shaping acts on what leaves an interface, so download is looked
  // for on the client's side and upload on eth0.
  const std::string class_id = tc::client_class_id(ip, vlan);
  o.download_class = tc_class_ids(client_iface(vlan)).contains(class_id);
  o.upload_class = tc_class_ids("eth0").contains(class_id);
  return o;
}

Passes daemon_passes(const Timing& timing) {
  Passes p = billing_passes(timing);
  p.check_lan_revert = [] {};
  p.sample_traffic = p.rollup = [](std::int64_t) {};
  p.reconcile_bypass = p.abuse_cleanup = p.probe_clients = [] {};
  return p;
}

void BoxTest::SetUp() {
  ASSERT_TRUE(setup_logging());
  fresh_box();
  clock::pin(NOW + 0.5);
}

void BoxTest::TearDown() { clock::unpin(); }

// The monotonic clock is frozen where it stands once the box is ready, and at() measures from that
// point.
void PinnedClocksTest::SetUp() {
  BoxTest::SetUp();
  t0_ = clock::monotonic_ns();
  clock::pin_monotonic(t0_);
}

void PinnedClocksTest::TearDown() {
  clock::unpin_monotonic();
  BoxTest::TearDown();
}

void PinnedClocksTest::at(std::int64_t seconds) {
  constexpr std::int64_t SECOND = 1'000'000'000;
  clock::pin(static_cast<double>(NOW + seconds) + 0.5);
  clock::pin_monotonic(t0_ + seconds * SECOND);
}

// The lists are independent: a client given only in near gets a neighbour entry but is not
// connected.
void BoxTest::connect_near(const std::vector<Client>& clients, const std::vector<Client>& near) {
  connect_clients(clients);
  for (const Client& c : near) neighbour(c.ip, c.mac, client_iface(c.vlan));
}

}  // namespace taluvex::session::testing
