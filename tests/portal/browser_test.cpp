// The customer pages' scripts in headless Chromium (playwright-core driving Debian's
// chromium), with Node and Chromium inside a customer's namespace, one browser per namespace
// for the whole suite and a fresh browser context per case, and the real program behind
// the box's interface: a purchase from Insert Coin to the status page, one with the page
// hidden while the coins go in, one whose first Done is refused, a code typed by hand, and on
// the status page Pause, an extension, a cancelled one, leaving mid-extension, a portal
// restarted mid-extension and a voucher that expires while its coins go in; and a phone that came through its probe of another site.
// The box's side is checked here once the page has done its part.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "built.hpp"
#include "common/base/command.hpp"
#include "common/lan/remote_vendos.hpp"
#include "program.hpp"

namespace taluvex::portal::testing {
namespace {

using taluvex::testing::TcStandIn;

const std::filesystem::path PAGES = taluvex::testing::in_source("tests/browser/portal_pages.js");
constexpr auto DRIVER_START = std::chrono::seconds(120);
constexpr auto ONE_MODE = std::chrono::seconds(180);

// Node with its Chromium inside a customer's namespace, serving the modes of the pages script
// on a Unix socket: started at the first case of that namespace and kept for the others, each of which runs in a
// browser context of its own, since a browser's start costs more than most cases.
class PageDriver {
 public:
  explicit PageDriver(const std::string& ns)
      : ns_(ns),
        socket_("/run/taluvex-pages-" + ns + ".sock"),
        node_(command::find_program("ip"), {},
              {"netns", "exec", ns, "node", PAGES.string(), "serve", socket_}) {}
  ~PageDriver() {
    node_.signal(SIGTERM);
    node_.wait_exit(std::chrono::seconds(30));
  }
  PageDriver(const PageDriver&) = delete;
  PageDriver& operator=(const PageDriver&) = delete;

  bool started() { return node_.wait_for("serving on " + socket_, DRIVER_START); }
  bool running() { return node_.running(); }
  std::string output() const { return node_.output(); }

  // Runs one mode; "" when it passed, else what went wrong.
  std::string run(const std::vector<std::string>& args) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    const std::shared_ptr<void> closing(nullptr, [fd](void*) { close(fd); });
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, socket_.c_str(), sizeof to.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      return "no page driver on " + socket_ + ": " + std::strerror(errno) + "\n" + node_.output();
    }
    const std::string request = nlohmann::json(args).dump() + "\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      return "the request did not reach the page driver in " + ns_;
    }
    std::string reply;
    const auto until = std::chrono::steady_clock::now() + ONE_MODE;
    while (reply.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
        return "the page driver in " + ns_ + " did not answer " + request + " within " +
               std::to_string(ONE_MODE.count()) + " s\n" + node_.output();
      }
      char buffer[4096];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return "the page driver in " + ns_ + " hung up\n" + node_.output();
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    const nlohmann::json answer = nlohmann::json::parse(reply.substr(0, reply.find('\n')));
    if (answer.value("ok", false)) return "";
    return answer.value("error", reply) + "\n" + node_.output();
  }

 private:
  std::string ns_;
  std::string socket_;
  coin::testing::DaemonProcess node_;
};

// The page drivers of the namespaces, ended once every case has run (also when one failed).
class PageDrivers : public ::testing::Environment {
 public:
  static std::map<std::string, std::unique_ptr<PageDriver>>& all() {
    static std::map<std::string, std::unique_ptr<PageDriver>> drivers;
    return drivers;
  }
  void TearDown() override { all().clear(); }
};
::testing::Environment* const page_drivers = ::testing::AddGlobalTestEnvironment(new PageDrivers);

// The box as PortalProgram makes it for each case; the page drivers live for the program.
class Browser : public PortalProgram {
 protected:
  // The pages script's mode in namespace ns; its failure, with the driver's output.
  static void drive(const std::string& ns, const std::vector<std::string>& args) {
    ASSERT_TRUE(std::filesystem::exists(PAGES.parent_path() / "node_modules" / "playwright-core"))
        << "run scripts/deps: it installs the browser tests' packages";
    std::unique_ptr<PageDriver>& driver = PageDrivers::all()[ns];
    if (!driver || !driver->running()) {
      driver.reset();
      driver = std::make_unique<PageDriver>(ns);
      ASSERT_TRUE(driver->started()) << "the page driver in " << ns << " did not start within "
                                     << DRIVER_START.count() << " s\n"
                                     << driver->output();
    }
    const std::string failure = driver->run(args);
    EXPECT_EQ(failure, "");
  }
};

TEST_F(Browser, APurchaseFromInsertCoinToTheStatusPage) {
  drive("lan", {"buy"});
  EXPECT_EQ(text_of("SELECT status || '|' || mac || '|' || paid_coins FROM vouchers"),
            "active|" + lan_mac() + "|12");
  EXPECT_EQ(authorized().count(lan_mac()), 1u);
  EXPECT_EQ(std::ranges::count(TcStandIn::classes("eth1"), "1:32 parent 1:1 rate 8Kbit ceil 5Mbit"),
            1);
}

// A page the customer left for another app keeps its open purchase: its poll goes on while
// coins are in, so nothing ends the session under it.
TEST_F(Browser, APurchaseWithThePageHiddenWhileTheCoinsGoIn) {
  drive("lan", {"hidden"});
  EXPECT_EQ(text_of("SELECT status || '|' || paid_coins || '|' || buyer_mac FROM vouchers"),
            "pending|6|" + lan_mac());
  EXPECT_LT(portal_->find("pruned by watchdog"), 0) << portal_->output();
}

// A refused Done keeps the session, its coins and the page's poll: more coins, then Done.
TEST_F(Browser, ARefusedDoneKeepsThePurchaseGoing) {
  taluvex::testing::exec_sql("UPDATE rates SET active = 0 WHERE coins = 1");
  drive("lan", {"refused"});
  EXPECT_EQ(text_of("SELECT group_concat(paid_coins) FROM vouchers"), "10");
  EXPECT_EQ(text_of("SELECT group_concat(k || c) FROM sale_records"), "vend10");
}

// A slot without power takes no coin: the page says so rather than count down.
TEST_F(Browser, AnUnpoweredSlotIsShownInsteadOfTheCountdown) {
  drive("lan", {"unpowered"});
}

// At a sub-vendo, a Done the relay could not deliver leaves the board's panel open with the
// error, and Done pressed again reaches the board.
TEST_F(Browser, ADoneAtTheBoardThatFailedCanBePressedAgain) {
  remote_vendos::insert_row(12);
  taluvex::testing::record_board(12, "10.0.12.9");
  drive("v12", {"board"});
}

TEST_F(Browser, ACodeTypedByHand) {
  taluvex::testing::exec_sql(
      "INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, "
      "status, source, paid_pesos, paid_coins) VALUES ('TYPE2345', '', 60, 120, 1, "
      "strftime('%s','now') + 3600, 'pending', 'custom', 20, 20)");
  drive("lan2", {"code", "TYPE2345"});
  EXPECT_EQ(text_of("SELECT status || '|' || mac FROM vouchers"), "active|" + lan2_mac());
  EXPECT_EQ(authorized().count(lan2_mac()), 1u);
}

// A site of the internet behind the box's WAN, answering every page with its own 404: where
// a phone's probe goes once the box lets the phone through.
class ForeignSite {
 public:
  static constexpr const char* ADDRESS = "198.51.100.1";

  ForeignSite() {
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
    run_ok({"ip", "-n", "wan", "addr", "replace", std::string(ADDRESS) + "/32", "dev", "wan0"});
    run_ok({"ip", "route", "replace", std::string(ADDRESS) + "/32", "via", "192.168.77.50"});
    server_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not a page of this site", "text/plain");
    });
    taluvex::testing::in_namespace("wan", [this] { bound_ = server_.bind_to_port(ADDRESS, 80); });
    if (bound_) {
      thread_ = std::thread([this] { server_.listen_after_bind(); });
      // Its stop does nothing before it listens: the destructor's join would wait for ever.
      bound_ = eventually([this] { return server_.is_running(); });
    }
  }
  ~ForeignSite() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  ForeignSite(const ForeignSite&) = delete;
  ForeignSite& operator=(const ForeignSite&) = delete;

  bool bound() const { return bound_; }

 private:
  httplib::Server server_;
  bool bound_ = false;
  std::thread thread_;
};

// A phone's sign-in window starts at its probe of another site: once the phone has paid, that
// site is the internet's, and the pages it pays and pauses on stay the portal's all the same.
TEST_F(Browser, APhoneThatCameThroughItsProbePaysConnectsAndPauses) {
  const ForeignSite site;
  ASSERT_TRUE(site.bound());
  drive("lan", {"probe"});
  EXPECT_EQ(text_of("SELECT status || '|' || manual_pause || '|' || mac || '|' || paid_coins "
                    "FROM vouchers"),
            "paused|1|" + lan_mac() + "|5");
  EXPECT_EQ(authorized().count(lan_mac()), 0u);
}

// The device's running voucher: 60 minutes, 20 used, its MAC authorized.
void running(const std::string& code) {
  db::exec(
      "INSERT INTO vouchers (code, mac, client_ip, minutes_total, minutes_used, "
      "validity_minutes, created_at, first_used_at, last_seen_at, expires_at, status, source, "
      "paid_pesos, paid_coins) VALUES (?, ?, ?, 60, 20, 240, strftime('%s','now') - 900, "
      "strftime('%s','now') - 600, strftime('%s','now') - 5, strftime('%s','now') + 3600, "
      "'active', 'vend', 12, 12)",
      code, lan_mac(), LAN_CLIENT);
  nft::add_authorized_mac(lan_mac(), 3600);
}

TEST_F(Browser, PauseLeadsToTheCodeAndBackToTheResumeCard) {
  running("STAT2345");
  drive("lan", {"pause", "STAT2345"});
  EXPECT_EQ(text_of("SELECT status || '|' || manual_pause FROM vouchers"), "paused|1");
}

TEST_F(Browser, CoinsAddedOnTheStatusPage) {
  running("STAT2345");
  drive("lan", {"extend", "STAT2345"});
  EXPECT_EQ(text_of("SELECT minutes_total || '|' || paid_coins FROM vouchers"), "70|14");
  EXPECT_EQ(text_of("SELECT k || '|' || c FROM sale_records"), "extend|2");
  EXPECT_EQ(slot_level(), "0");
}

// Cancel asks before the coins are lost, counting them in words; kept, the extension goes on.
TEST_F(Browser, CancelOnTheStatusPageAsksBeforeTheCoinsAreLost) {
  running("STAT2345");
  drive("lan", {"cancel", "STAT2345"});
  EXPECT_EQ(text_of("SELECT minutes_total || '|' || paid_coins FROM vouchers"), "60|12");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_records"), 0);
  EXPECT_EQ(slot_level(), "0");
}

TEST_F(Browser, LeavingMidExtensionCreditsTheCoins) {
  running("STAT2345");
  drive("lan", {"leave", "STAT2345"});
  EXPECT_TRUE(eventually([] { return scalar("SELECT minutes_total FROM vouchers") == 75; }));
  EXPECT_EQ(text_of("SELECT k || '|' || c FROM sale_records"), "extend|3");
}

// The voucher expires while its coins go in: the page keeps counting them, and Done sells
// them as a new voucher whose code it shows.
TEST_F(Browser, AVoucherExpiredDuringAnExtension) {
  running("STAT2345");
  drive("lan", {"expired", "STAT2345"});
  EXPECT_EQ(text_of("SELECT status || '|' || minutes_total FROM vouchers WHERE code = 'STAT2345'"),
            "expired|60");
  EXPECT_EQ(text_of("SELECT status || '|' || paid_coins || '|' || buyer_mac FROM vouchers WHERE "
                    "code != 'STAT2345'"),
            "pending|3|" + lan_mac());
  EXPECT_EQ(text_of("SELECT group_concat(k || c) FROM sale_records"), "vend3");
}

// Coins the page has not shown yet are the customer's all the same.
TEST_F(Browser, LeavingRightAfterTheCoinsCreditsThem) {
  running("STAT2345");
  drive("lan", {"dash", "STAT2345"});
  EXPECT_TRUE(eventually([] { return scalar("SELECT minutes_total FROM vouchers") == 70; }));
  EXPECT_EQ(text_of("SELECT k || '|' || c FROM sale_records"), "extend|2");
}

// The portal restarts while coins of an extension are in: it credits them as it starts, and the
// page says what they added.
TEST_F(Browser, APortalRestartMidExtensionSaysWhatTheCoinsAdded) {
  running("STAT2345");
  const std::filesystem::path asked = "/run/taluvex-pages-restart-asked";
  std::filesystem::remove(asked);
  std::future<void> page = std::async(std::launch::async,
                                      [] { drive("lan", {"restarted", "STAT2345"}); });
  // Bounded by the page driver's own limits: it answers (a failure) at the latest by then.
  eventually(
      [&] {
        return std::filesystem::exists(asked) ||
               page.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      DRIVER_START + ONE_MODE);
  ASSERT_TRUE(std::filesystem::exists(asked));
  portal_.reset();
  start_portal();
  page.get();
  EXPECT_EQ(text_of("SELECT minutes_total || '|' || paid_coins FROM vouchers"), "70|14");
  EXPECT_EQ(text_of("SELECT k || '|' || c FROM sale_records"), "extend|2");
}

// The coin slot's state is the operator's business: the customer learns only that it is not
// available.
TEST_F(Browser, ACoinSlotThatDoesNotAnswerIsNotTheCustomersBusiness) {
  running("STAT2345");
  coin_.reset();
  drive("lan", {"slotdown", "STAT2345"});
}

// A box without a coin slot (the server role) offers its own slot to nobody.
class ServerBrowser : public Browser {
 protected:
  std::string role() const override { return "server"; }
};

TEST_F(ServerBrowser, NoCoinsOfferedOnTheStatusPage) {
  running("STAT2345");
  drive("lan", {"noslot", "STAT2345"});
}

}  // namespace
}  // namespace taluvex::portal::testing
