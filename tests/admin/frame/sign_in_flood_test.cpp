// The owner's sign-ins beside a flood of wrong passwords, on the admin as a program: guessers
// post as fast as they are answered, each taking a fresh address after every refusal, from one
// device (one MAC) or from several; the owner signs in again and again from a device of its
// own, with the browser it signed in with before and with a new one.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/frame/login_known_device.hpp"
#include "admin/frame/password.hpp"
#include "program.hpp"

namespace {

using namespace taluvex::admin::testing;
using taluvex::web::testing::RawConnection;

constexpr const char* OWNER_NS = "owner";
constexpr const char* OWNER = "10.0.10.60";
const std::string OWNER_FORM = "password=owner+pass";

// A device of its own on the LAN's link: a macvlan of the client namespace's link, with a MAC
// of its own, in namespace ns with these addresses.
void add_device(const std::string& ns, const std::vector<std::string>& addresses) {
  const std::string link = ns + "0";
  taluvex::testing::run_ok({"ip", "netns", "add", ns});
  taluvex::testing::run_ok({"ip", "-n", "lan", "link", "add", "link", "lan0", "name", link, "type",
                            "macvlan", "mode", "bridge"});
  taluvex::testing::run_ok({"ip", "-n", "lan", "link", "set", link, "netns", ns});
  for (const std::string& address : addresses) {
    taluvex::testing::run_ok({"ip", "-n", ns, "addr", "add", address + "/24", "dev", link});
  }
  taluvex::testing::run_ok({"ip", "-n", ns, "link", "set", link, "up"});
}

// n addresses of 10.0.10.0/24 from first on.
std::vector<std::string> addresses_from(int first, int n) {
  std::vector<std::string> out;
  for (int i = first; i < first + n; ++i) out.push_back("10.0.10." + std::to_string(i));
  return out;
}

// Where the answer to a sign-in from `from` in namespace ns sent the browser, and the mark it
// set ("" for none).
struct SignIn {
  std::string location;
  std::string mark;
};

SignIn sign_in_from(const std::string& ns, const std::string& from, const std::string& form,
                    const std::string& more = "") {
  SignIn out;
  taluvex::testing::in_namespace(ns, [&] {
    try {
      RawConnection connection(PORT, from, BOX);
      if (!connection.send(post("/login", form, more))) return;
      const std::optional<taluvex::web::testing::Reply> reply = connection.read_reply(false, 30s);
      if (!reply) return;
      Answer answer{reply->status, reply->head, reply->body};
      out.location = answer.location();
      const std::string name = std::string(taluvex::admin::known_device::COOKIE) + "=";
      for (const std::string& cookie : answer.headers("Set-Cookie")) {
        if (cookie.starts_with(name)) out.mark = cookie.substr(0, cookie.find(';'));
      }
    } catch (const std::exception&) {
      // refused: no answer
    }
  });
  return out;
}

// Guessers in the namespaces given, `per_device` at once in each, every one posting a wrong
// password as fast as it is answered and taking the next address of its device's after every
// refusal; they stop when this goes.
class Flood {
 public:
  Flood(const std::vector<std::pair<std::string, std::vector<std::string>>>& devices,
        int per_device) {
    for (const auto& [ns, addresses] : devices) {
      auto next = std::make_shared<std::atomic<std::size_t>>(0);
      taluvex::testing::in_namespace(ns, [&, addresses = addresses] {
        for (int i = 0; i < per_device; ++i) {
          guessers_.emplace_back([this, next, addresses](const std::stop_token& stop) {
            guess(stop, *next, addresses);
          });
        }
      });
    }
  }

  // All stop at once, rather than each in turn as it is joined.
  ~Flood() {
    for (std::jthread& guesser : guessers_) guesser.request_stop();
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Answers the guessers have had, throttled or refused.
  std::size_t answered() const { return answered_; }

 private:
  void guess(const std::stop_token& stop, std::atomic<std::size_t>& next,
             const std::vector<std::string>& addresses) {
    std::string from = addresses[next++ % addresses.size()];
    while (!stop.stop_requested()) {
      const std::string location = sign_in_from_here(from);
      ++answered_;
      if (location == "/login?error=invalid") from = addresses[next++ % addresses.size()];
    }
  }

  // Already in the device's namespace.
  static std::string sign_in_from_here(const std::string& from) {
    try {
      RawConnection connection(PORT, from, BOX);
      if (!connection.send(post("/login", "password=a+guess"))) return "";
      const std::optional<taluvex::web::testing::Reply> reply = connection.read_reply(false, 30s);
      if (!reply) return "";
      return Answer{reply->status, reply->head, reply->body}.location();
    } catch (const std::exception&) {
      return "";
    }
  }

  std::atomic<std::size_t> answered_{0};
  std::vector<std::jthread> guessers_;
};

// Waits until the guessers have had n answers more than they had; the bound only ends a test
// that would hang.
bool under_way(const Flood& flood, std::size_t n) {
  const std::size_t from = flood.answered();
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until;) {
    if (flood.answered() >= from + n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class SignInFlood : public AdminProgram {
 protected:
  void SetUp() override {
    AdminProgram::SetUp();
    static bool made = false;
    if (!made) {
      // The one guessing device is the client namespace's link itself.
      for (const std::string& address : addresses_from(100, 100)) {
        taluvex::testing::run_ok(
            {"ip", "-n", "lan", "addr", "add", address + "/24", "dev", "lan0"});
      }
      add_device(OWNER_NS, {OWNER});
      for (int d = 0; d < 5; ++d) {
        add_device("guess" + std::to_string(d), addresses_from(200 + 10 * d, 10));
      }
      made = true;
    }
    set_up_box(taluvex::admin::password::hash_password("owner pass"));
  }
};

// Each row is a flood and a browser of the owner's, and what the owner's six sign-ins (each once
// the guessers have had 20 more answers) get:
//   flood                     browser  answers
//   one MAC, fresh addresses  known    6 of 6 through: it waits for a worker however long
//   one MAC, fresh addresses  new      each through or `throttled`
//   5 MACs, fresh addresses   known    6 of 6 through: it waits for a worker however long
//   5 MACs, fresh addresses   new      each through or `throttled`
// The browser that signed in before goes ahead of every guess and waits only for the
// derivations under way. A new browser goes ahead of every device with more guesses than its
// own (a guessing device has them from its first guess on), but no further: while the
// derivations under way outlast the queue's wait (LOGIN_MAX_WAIT) it is turned away like any
// other, which a busy machine makes happen as often as not, so how many get through is only
// printed. Never may it go unanswered or be told its right password is wrong.
TEST_F(SignInFlood, TheOwnerSignsInBesideAFloodOfGuesses) {
  start();
  const SignIn before = sign_in_from(OWNER_NS, OWNER, OWNER_FORM);
  ASSERT_EQ(before.location, "/dashboard");
  ASSERT_FALSE(before.mark.empty()) << "no known-device mark set";

  std::vector<std::pair<std::string, std::vector<std::string>>> one_mac{
      {"lan", addresses_from(100, 100)}};
  std::vector<std::pair<std::string, std::vector<std::string>>> several_macs;
  for (int d = 0; d < 5; ++d) {
    several_macs.emplace_back("guess" + std::to_string(d), addresses_from(200 + 10 * d, 10));
  }
  struct Row {
    const char* flood;
    const std::vector<std::pair<std::string, std::vector<std::string>>>& devices;
    int per_device;
    const char* browser;
    std::string cookie;
    bool all_through;
  };
  const Row rows[] = {
      {"one MAC, 24 guessers", one_mac, 24, "known", before.mark, true},
      {"one MAC, 24 guessers", one_mac, 24, "new", "", false},
      {"5 MACs, 5 guessers each", several_macs, 5, "known", before.mark, true},
      {"5 MACs, 5 guessers each", several_macs, 5, "new", "", false},
  };
  for (const Row& row : rows) {
    const Flood flood(row.devices, row.per_device);
    int through = 0;
    int answered = 0;
    std::string answers;
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(under_way(flood, 20)) << row.flood << ": the guessers got no answers";
      const SignIn in = sign_in_from(OWNER_NS, OWNER, OWNER_FORM, with_cookie(row.cookie));
      through += in.location == "/dashboard" ? 1 : 0;
      answered += in.location == "/dashboard" || in.location == "/login?error=throttled" ? 1 : 0;
      answers += " '" + in.location + "'";
    }
    const std::string who =
        std::string(row.flood) + ", the owner's " + row.browser + " browser:" + answers;
    if (row.all_through) {
      EXPECT_EQ(through, 6) << who;
    } else {
      EXPECT_EQ(answered, 6) << who;
      std::cout << who << " (" << through << " of 6 through)\n";
    }
  }
}

}  // namespace
