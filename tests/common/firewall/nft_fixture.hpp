// What the nft tests share: the real nft and ip run directly (to declare what a test needs
// and to look at the result), the system's table with its sets, the message of a call that
// throws NftError, a script in front of the real nft, and threads that cannot read the
// neighbour table, open an nfnetlink socket or ask netlink for any change.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/base/command.hpp"
#include "common/base/fmt.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft.hpp"
#include "common/firewall/nft/internal.hpp"
#include "support.hpp"

namespace taluvex::testing::nft_fixture {

inline constexpr const char* kSets =
    "table inet taluvex {\n"
    "  set authorized_macs { type ether_addr; flags timeout; }\n"
    "  set vendo_bypass { type ether_addr . ipv4_addr; }\n"
    "  set walled_garden { type ipv4_addr; flags timeout; }\n"
    "}\n";

inline command::Result host(const std::vector<std::string>& argv, const std::string& input = "") {
  return command::run(argv, {.timeout = std::chrono::seconds(10), .input = input});
}

inline void host_ok(const std::vector<std::string>& argv, const std::string& input = "") {
  const command::Result r = host(argv, input);
  ASSERT_TRUE(r.ok()) << command::describe(argv) << ": " << r.message();
}

// Replaces the whole ruleset of the sandbox's namespace.
inline void load_ruleset(const std::string& ruleset) {
  host_ok({"nft", "-f", "-"}, "flush ruleset\n" + ruleset);
}

inline std::string nft_error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const nft::NftError& e) {
    return e.what();
  }
  return "";
}

// The rule lines of a chain of the system's table, as nft lists them without handles, and
// with "counter" in place of the counts, which tests do not compare.
std::vector<std::string> chain_rules(const std::string& chain);

// The elements of one of the clients' map and sets, as nft lists them, sorted (nft lists them
// in its hash's order): "<iface> <address>", and for the map " <mark>" in nft's hex.
std::vector<std::string> client_elements(const std::string& lookup);

// The seconds an address of the walled-garden set has left, from nft's listing; none when the
// set does not hold it or holds it for good.
std::optional<std::int64_t> garden_time_left(const std::string& address);

// The fake program bound over /usr/sbin/nft, the real one kept reachable at REAL_NFT: the
// test's script (FakeCommands, under the name "nft") decides what a call does, and
// `exec $REAL_NFT "$@"` hands it on.
class NftStandIn {
 public:
  static constexpr const char* REAL_NFT = "/run/taluvex-real-nft";

  NftStandIn(FakeCommands& fake, const std::string& script) {
    write_file(REAL_NFT, "");
    real_.emplace(nft::NFT_BIN, REAL_NFT, nullptr, MS_BIND);
    fake.script("nft", "REAL_NFT=" + std::string(REAL_NFT) + "\n" + script);
    stand_in_.emplace(std::string(std::getenv("TALUVEX_SUPPORT_DIR")) + "/fakebin/_fake",
                      nft::NFT_BIN, nullptr, MS_BIND);
  }
  ~NftStandIn() {
    stand_in_.reset();
    real_.reset();
  }
  NftStandIn(const NftStandIn&) = delete;
  NftStandIn& operator=(const NftStandIn&) = delete;

 private:
  std::optional<ScopedMount> real_;
  std::optional<ScopedMount> stand_in_;
};

// Runs fn on a thread of its own whose seccomp filter refuses it (and what it starts) every
// netlink socket of the protocol opened as a plain SOCK_RAW socket, with EACCES or EPERM.
inline void refusing_netlink_sockets(int protocol, int error, const std::function<void()>& fn) {
  std::thread([&] {
    // Any other call, and any other socket, jumps to the last line.
    std::array<sock_filter, 10> filter{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 7),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_RAW, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(protocol), 0, 1),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    }};
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    ASSERT_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0), 0);
    fn();
  }).join();
}

// Runs fn on a thread of its own on which the kernel's neighbour table cannot be read: the
// plain raw rtnetlink socket the neighbour reads open is refused, as a process denied netlink
// would see it. nft (netfilter netlink), the iproute2 tools and the shaping's removal (their
// rtnetlink sockets are close-on-exec) still work there; should either change, the tests that
// use this fail rather than pass unseen.
inline void without_neighbour_reads(const std::function<void()>& fn) {
  refusing_netlink_sockets(NETLINK_ROUTE, EACCES, fn);
}

// Runs fn on a thread of its own that cannot open an nfnetlink socket ("Operation not
// permitted"), while rtnetlink, which the shaping speaks, still answers it.
inline void without_nfnetlink(const std::function<void()>& fn) {
  refusing_netlink_sockets(NETLINK_NETFILTER, EPERM, fn);
}

// While it lives, every dump of the authorized set fails as one the kernel interrupted.
class InterruptedSetReads {
 public:
  InterruptedSetReads()
      : seams_({.before_dumping_authorized = [] {
          throw std::system_error(EINTR, std::generic_category(), "nfnetlink");
        }}) {}

 private:
  nft::internal::ScopedSeams seams_;
};

// Runs fn on a thread of its own without CAP_NET_ADMIN (the capability is per thread): the
// kernel refuses that thread every nfnetlink request and every rtnetlink change (it still
// lists rtnetlink objects), as it would a process without it.
inline void without_net_admin(const std::function<void()>& fn) {
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> caps{};
    ASSERT_EQ(syscall(SYS_capget, &header, caps.data()), 0);
    caps[CAP_NET_ADMIN / 32].effective &= ~(1U << (CAP_NET_ADMIN % 32));
    ASSERT_EQ(syscall(SYS_capset, &header, caps.data()), 0);
    fn();
  }).join();
}

// The module's debug lines are part of what several operations must show.
class NftTest : public ::testing::Test {
 protected:
  void SetUp() override { spdlog::set_level(spdlog::level::debug); }
  void TearDown() override { spdlog::set_level(spdlog::level::info); }
};

}  // namespace taluvex::testing::nft_fixture
