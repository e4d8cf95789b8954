// The sub-vendo relay as the portal program serves it, with boards that do not answer: they
// cost their own segments and no other. Boards and customers are addresses on lo; the
// portal listens on 127.0.0.1 so that the boards can take port 80 of their own addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/lan/remote_vendos.hpp"
#include "fake_board.hpp"
#include "lo_call.hpp"
#include "portal/relay.hpp"
#include "program.hpp"

namespace taluvex::portal::testing {
namespace {

namespace rv = taluvex::remote_vendos;

class RelayProgram : public PortalProgram {
 protected:
  void SetUp() override {
    PortalProgram::SetUp();
    portal_.reset();
    start_portal({{"TALUVEX_PORTAL_HOST", "127.0.0.1"}});
  }
  std::string role() const override { return "server"; }
};

std::string board_of(int vlan) { return "10.0." + std::to_string(vlan) + ".2"; }
std::string customer_of(int vlan) { return "10.0." + std::to_string(vlan) + ".50"; }

Answer status_from(int vlan) {
  return call_from(customer_of(vlan), "127.0.0.1", 80, "GET", "/api/sub/status?sid=s");
}

// The customers of the boards that do not answer, each asking again as soon as it has its
// answer (paced as a page polls), until the guard goes; it waits for their last answers.
class DeadBoardCustomers {
 public:
  DeadBoardCustomers(const std::vector<int>& vlans, std::size_t each) {
    for (const int vlan : vlans) {
      for (std::size_t i = 0; i < each; ++i) {
        customers_.emplace_back([this, vlan] {
          while (polling_) {
            if (status_from(vlan).status != 502) ++not_unreachable_;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        });
      }
    }
  }
  ~DeadBoardCustomers() {
    polling_ = false;
    for (std::thread& customer : customers_) customer.join();
  }
  DeadBoardCustomers(const DeadBoardCustomers&) = delete;
  DeadBoardCustomers& operator=(const DeadBoardCustomers&) = delete;
  std::size_t not_unreachable() const { return not_unreachable_; }

 private:
  std::atomic<bool> polling_{true};
  std::atomic<std::size_t> not_unreachable_{0};
  std::vector<std::thread> customers_;
};

// Segments 13 and 14 have boards that take the connection and never answer, 15 and 16 boards
// that trickle a byte a second; their customers keep asking, as many at once as a board may
// hold. While they do, each of thirty polls of segment 17's customer is answered by its board.
TEST_F(RelayProgram, BoardsThatDoNotAnswerLeaveTheAnsweringBoardsCustomersServed) {
  const std::vector<int> dead{13, 14, 15, 16};
  constexpr int GOOD = 17;
  std::vector<std::unique_ptr<FakeBoard>> boards;
  for (int vlan = 13; vlan <= GOOD; ++vlan) {
    rv::insert_row(vlan);
    taluvex::testing::record_board(vlan, board_of(vlan));
    run_ok({"ip", "addr", "add", customer_of(vlan) + "/32", "dev", "lo"});
    boards.push_back(std::make_unique<FakeBoard>(board_of(vlan)));
  }
  boards[0]->silent();
  boards[1]->silent();
  for (std::size_t i : {2U, 3U}) {
    boards[i]->answer(200, "application/json", "{\"pad\":\"" + std::string(60, 'p') + "\"}");
    boards[i]->trickle(std::chrono::seconds(1));
  }
  boards.back()->answer(200, "application/json", R"({"segment":17})");

  int answered = 0;
  {
    const DeadBoardCustomers customers(dead, relay::BOARD_TURNS);
    ASSERT_TRUE(eventually([&] {
      for (std::size_t i = 0; i < dead.size(); ++i) {
        if (boards[i]->connections() == 0) return false;
      }
      return true;
    }));
    for (int poll = 0; poll < 30; ++poll) {
      const Answer answer = status_from(GOOD);
      answered += answer.status == 200 && answer.body == R"({"segment":17})";
    }
    boards.clear();
    EXPECT_EQ(customers.not_unreachable(), 0U);
  }
  EXPECT_EQ(answered, 30);
}

}  // namespace
}  // namespace taluvex::portal::testing
