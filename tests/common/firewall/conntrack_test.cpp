// Real connections through the box, with the rendered ruleset loaded: a client's tracked
// connections end, both ways, once they are deleted by its address; another address's go on.
// A device's connections end at every address it uses and at no other device's; a deletion
// refused, answered late or already done elsewhere stops nothing else of its batch, and what
// could not be ended is kept for a retry.
#include "common/firewall/conntrack.hpp"
#include "common/firewall/conntrack_seams.hpp"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/base/files.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "flows.hpp"
#include "support.hpp"

namespace ct = taluvex::conntrack;
namespace tt = taluvex::testing;

namespace {

using tt::OTHER_DEVICE;
using tt::OTHER_NS;

// The box with the ruleset loaded: the client device at 10.0.10.50 to .53 (one MAC), another
// device at OTHER_DEVICE (a MAC of its own). Made once per binary.
class Conntrack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(taluvex::log::setup());
    tt::fresh_db();
    tt::link_two_devices("eth0");
    ASSERT_TRUE(taluvex::nft_ruleset::write_and_reload().ok);
    std::vector<std::string> marked = tt::DEVICE_ADDRESSES;
    marked.push_back(OTHER_DEVICE);
    tt::mark_clients(marked);
  }
  // Both devices may open connections; a test takes the client out before ending any, as
  // the services do: with its MAC still in the set, a deleted connection is tracked anew.
  void SetUp() override {
    std::filesystem::remove(ct::OWED_PATH);
    taluvex::nft::add_authorized_mac(mac, 600);
    taluvex::nft::add_authorized_mac(other_mac, 600);
  }
  void take_out() const { taluvex::nft::remove_authorized_mac(mac); }
  static tt::ClientFlows other_flows() { return tt::open_flows(OTHER_DEVICE, OTHER_NS); }
  const std::string mac = tt::lan_client_mac();
  const std::string other_mac = tt::second_device_mac(OTHER_NS);
};

// The process's nfnetlink sockets: their descriptors by inode.
std::map<ino_t, int> netfilter_sockets() {
  std::map<ino_t, int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int domain = 0, protocol = 0;
    socklen_t size = sizeof domain;
    struct stat st {};
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_NETLINK) continue;
    size = sizeof protocol;
    if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0) continue;
    if (protocol == NETLINK_NETFILTER && fstat(fd, &st) == 0) found.emplace(st.st_ino, fd);
  }
  return found;
}

// On the nfnetlink socket opened since `before` was taken (the batch's), an answer from the
// kernel that its reader did not ask for: the acknowledgement of a request of another sequence
// number, as the late answer to an earlier deletion would be.
void answer_later(const std::map<ino_t, int>& before) {
  for (const auto& [inode, fd] : netfilter_sockets()) {
    if (before.contains(inode)) continue;
    nlmsghdr noop{};
    noop.nlmsg_len = sizeof noop;
    noop.nlmsg_type = NLMSG_NOOP;
    noop.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    noop.nlmsg_seq = 1000;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ASSERT_EQ(sendto(fd, &noop, sizeof noop, 0, reinterpret_cast<const sockaddr*>(&kernel),
                     sizeof kernel),
              static_cast<ssize_t>(sizeof noop));
    return;
  }
  FAIL() << "the batch has no socket of its own";
}

// While it lives, the kernel refuses every deletion of a connection.
class RefusedDeletions {
 public:
  RefusedDeletions()
      : seams_({.before_deletion = [](const auto&) {
          throw std::system_error(ENOBUFS, std::generic_category(), "refused");
        }}) {}

 private:
  ct::internal::ScopedSeams seams_;
};

std::string owed() {
  std::error_code ec;
  if (!std::filesystem::exists(ct::OWED_PATH, ec)) return "";
  return taluvex::files::read_all(ct::OWED_PATH);
}

}  // namespace

TEST_F(Conntrack, EndsTheConnectionsOfTheAddressesOnly) {
  tt::ClientFlows revoked = tt::open_flows("10.0.10.50");
  tt::ClientFlows other = tt::open_flows("10.0.10.51");

  // Out of the authorized set, the open connections still pass: the forward chain lets
  // tracked connections through first.
  take_out();
  ASSERT_TRUE(tt::flows_carry(revoked));

  EXPECT_GE(ct::end_connections({"10.0.10.50"}).deleted, 2u);
  EXPECT_TRUE(tt::flows_stopped(revoked));
  EXPECT_TRUE(tt::flows_carry(other));
  EXPECT_EQ(ct::end_connections({"10.0.10.50"}).deleted, 0u) << "nothing of the address is left";

  // A refused address stops the whole list before anything runs.
  for (const char* bad : {"10.0.10.051", "10.0.10.51 ", "", "eth1"}) {
    EXPECT_THROW(ct::end_connections({"10.0.10.51", bad}), std::invalid_argument) << bad;
  }
  EXPECT_TRUE(tt::flows_carry(other));
  EXPECT_EQ(ct::end_connections({}).deleted, 0u);
  ct::end_connections({"10.0.10.51"});
}

// The deletions of the first address the batch reaches are refused (a stand-in for the
// kernel), or its connections are deleted by another process just before the first of them:
// either way every other listed connection still ends.
TEST_F(Conntrack, OneDeletionRefusedOrGoneEndsEverythingElse) {
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "gone meanwhile");
    const std::vector<std::string> addresses{"10.0.10.50", "10.0.10.51", "10.0.10.52"};
    taluvex::nft::add_authorized_mac(mac, 600);
    std::map<std::string, tt::ClientFlows> flows;
    for (const std::string& address : addresses) flows.emplace(address, tt::open_flows(address));
    take_out();
    std::optional<std::string> first;
    ct::Ended ended;
    {
      // The other process's deletion runs through the seam too, and passes.
      const ct::internal::ScopedSeams seams({.before_deletion = [&](const auto& at) {
        if (!first) {
          first = at.front();
          if (!refused) ct::end_connections({*first});
        }
        if (refused && at.front() == *first) {
          throw std::system_error(EPERM, std::generic_category(), "refused");
        }
      }});
      ended = ct::end_connections(addresses);
    }
    ASSERT_TRUE(first);
    for (const std::string& address : addresses) {
      const bool kept = refused && address == *first;
      EXPECT_EQ(tt::flows_carry(flows.at(address)), kept) << address;
    }
    if (refused) {
      EXPECT_EQ(ended.failed, std::set<std::string>{*first});
      EXPECT_NE(ended.failure.find("refused"), std::string::npos) << ended.failure;
      EXPECT_GE(ct::end_connections({*first}).deleted, 1u);
      EXPECT_TRUE(tt::flows_stopped(flows.at(*first)));
    } else {
      EXPECT_TRUE(ended.failed.empty());
    }
  }
}

// The device uses two addresses, one of them stored with its session: both lose their flows.
// Another device's flows go on at its address, which the first device once had: stored with an
// old session of it (also while the table still lists the first device there too), or with a
// device the table does not know. The other device is out of the set, so its flows carry only
// as long as they stay tracked: one deleted would not come back.
TEST_F(Conntrack, ADeviceLosesTheFlowsOfEveryAddressItUses) {
  tt::ClientFlows stored = tt::open_flows("10.0.10.50");
  tt::ClientFlows added = tt::open_flows("10.0.10.53");
  tt::ClientFlows other = other_flows();
  take_out();
  taluvex::nft::remove_authorized_mac(other_mac);

  EXPECT_TRUE(ct::end_device_connections({{"02:00:00:00:00:99", OTHER_DEVICE}}, "test"));
  EXPECT_TRUE(tt::flows_carry(other)) << "the stored address is another device's now";
  EXPECT_TRUE(tt::flows_carry(added));

  // An entry of the device's own is left at that address on another interface: the table
  // gives the address to both devices, so it is not the device's alone.
  tt::run_ok({"ip", "neigh", "replace", OTHER_DEVICE, "lladdr", mac, "dev", "eth0", "nud", "stale"});
  EXPECT_TRUE(ct::end_device_connections(
      {{taluvex::text::upper(mac), "10.0.10.50"}, {mac, OTHER_DEVICE}}, "test"));
  tt::run_ok({"ip", "neigh", "del", OTHER_DEVICE, "dev", "eth0"});
  EXPECT_TRUE(tt::flows_stopped(stored));
  EXPECT_TRUE(tt::flows_stopped(added));
  EXPECT_TRUE(tt::flows_carry(other)) << "the device's old address is another device's now";
  EXPECT_EQ(owed(), "");
}

// The deletions of the first address the batch reaches get no answer in time (a stand-in for
// the kernel), and the first one's answer comes late: it waits on the batch's socket. The
// deletions after it must not read it as theirs: every other listed connection ends, and only
// the first address failed.
TEST_F(Conntrack, ALateAnswerIsNotTheNextDeletionsAnswer) {
  const std::vector<std::string> addresses{"10.0.10.50", "10.0.10.51", "10.0.10.52"};
  std::map<std::string, tt::ClientFlows> flows;
  for (const std::string& address : addresses) flows.emplace(address, tt::open_flows(address));
  take_out();
  const std::map<ino_t, int> before = netfilter_sockets();
  std::optional<std::string> first;
  ct::Ended ended;
  {
    const ct::internal::ScopedSeams seams({.before_deletion = [&](const auto& at) {
      if (!first) {
        first = at.front();
        answer_later(before);
      }
      if (at.front() == *first) {
        throw std::system_error(ETIMEDOUT, std::generic_category(), "nfnetlink receive");
      }
    }});
    ended = ct::end_connections(addresses);
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(ended.failed, std::set<std::string>{*first});
  for (const std::string& address : addresses) {
    EXPECT_EQ(tt::flows_carry(flows.at(address)), address == *first) << address;
  }
  ct::end_connections({*first});
}

// A refused deletion keeps its device owed; the retry ends it, and lets go of a device an
// active session holds again without touching its flows.
TEST_F(Conntrack, WhatCouldNotBeEndedIsOwedAndRetried) {
  tt::ClientFlows client = tt::open_flows("10.0.10.51");
  tt::ClientFlows other = other_flows();
  take_out();

  tt::LogCapture logs;
  {
    const RefusedDeletions refused;
    EXPECT_FALSE(
        ct::end_device_connections({{mac, "10.0.10.51"}, {other_mac, OTHER_DEVICE}}, "test"));
  }
  EXPECT_TRUE(tt::flows_carry(client));
  EXPECT_TRUE(tt::flows_carry(other));
  EXPECT_NE(owed().find(mac + " 10.0.10.51\n"), std::string::npos) << owed();
  EXPECT_NE(owed().find(other_mac + " " + OTHER_DEVICE + "\n"), std::string::npos) << owed();
  EXPECT_TRUE(ct::owes());
  EXPECT_TRUE(logs.contains("not ended (test): refused"));

  ct::retry_owed({other_mac}, {});
  EXPECT_TRUE(tt::flows_stopped(client));
  EXPECT_TRUE(tt::flows_carry(other)) << "its device is online again";
  EXPECT_FALSE(ct::owes());
}

// A retry cut short (the daemon stopped at its first deletion) leaves every owed device owed;
// one that ends some devices and not others takes only the ended ones off.
TEST_F(Conntrack, ARetryCutShortOrRefusedInPartKeepsTheRestOwed) {
  struct Stopped {};
  const auto owes_both = [&] {
    const std::string now = owed();
    return now.find(mac + " 10.0.10.52\n") != std::string::npos &&
           now.find(other_mac + " " + OTHER_DEVICE + "\n") != std::string::npos;
  };
  tt::ClientFlows client = tt::open_flows("10.0.10.52");
  tt::ClientFlows other = other_flows();
  take_out();
  taluvex::nft::remove_authorized_mac(other_mac);
  {
    const RefusedDeletions refused;
    EXPECT_FALSE(
        ct::end_device_connections({{mac, "10.0.10.52"}, {other_mac, OTHER_DEVICE}}, "test"));
  }
  ASSERT_TRUE(owes_both()) << owed();

  {
    const ct::internal::ScopedSeams stopping(
        {.before_deletion = [](const auto&) { throw Stopped{}; }});
    EXPECT_THROW(ct::retry_owed({}, {}), Stopped);
  }
  EXPECT_TRUE(owes_both()) << owed();

  {
    const ct::internal::ScopedSeams refusing_other({.before_deletion = [&](const auto& at) {
      if (at.front() == OTHER_DEVICE) {
        throw std::system_error(EPERM, std::generic_category(), "no");
      }
    }});
    ct::retry_owed({}, {});
  }
  EXPECT_TRUE(tt::flows_stopped(client));
  EXPECT_TRUE(tt::flows_carry(other));
  EXPECT_EQ(owed(), other_mac + " " + OTHER_DEVICE + "\n");
  ct::retry_owed({}, {});
  EXPECT_TRUE(tt::flows_stopped(other));
  EXPECT_FALSE(ct::owes());
}
