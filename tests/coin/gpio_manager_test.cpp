// The GPIO manager over the scripted backend: which lines it claims and how, the slot levels
// for both wirings, edge batches, and a close that always releases.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "coin/gpio_manager.hpp"
#include "fake_gpio.hpp"
#include "support.hpp"

namespace fake_gpio = taluvex::coin::fake_gpio;
using taluvex::coin::Config;
using taluvex::coin::GpioError;
using taluvex::coin::GpioManager;
using taluvex::testing::LogCapture;
using namespace std::chrono_literals;

namespace {

// Builds a GpioManager over the scripted backend and checks it from two sides: through its own
// methods, and through the state the backend publishes for a test to read back. The manager claims
// its lines while it is constructed, so settings, resets and failures meant for the claim have to
// be in place before manager() is called. After that the tests inject edges, switch the slot or
// name operations that fail, and compare levels, holders and log text.
Config seeded() {
  return {{"gpiochip", "/dev/gpiochip0"},
          {"pulse_line", "12"},
          {"slot_power_line", "11"},
          {"slot_power_active_high", "1"}};
}

std::unique_ptr<GpioManager> manager(const Config& cfg) {
  return std::make_unique<GpioManager>(cfg, std::make_unique<fake_gpio::FakeGpioBackend>());
}

// state() returns its map by value, so indexing it changes nothing shared. A level that was never
// published reads as an empty string and fails the comparison, where at() would throw.
std::string slot_level() { return fake_gpio::state()["slot_level"]; }

class GpioManagerTest : public ::testing::Test {
 protected:
  // The scripted chip lives in files that outlast a test, so a failure named by one test would
  // still hit the next without this reset.
  void SetUp() override { fake_gpio::reset(); }
};

}  // namespace

TEST_F(GpioManagerTest, ClaimsBothLinesWithTheSlotOff) {
  // The capture starts ahead of the manager because the line checked at the end is written during
  // construction.
  LogCapture log;
  auto gpio = manager(seeded());
  const auto s = fake_gpio::state();
  EXPECT_EQ(s.at("chip"), "/dev/gpiochip0");
  EXPECT_EQ(s.at("slot"), "held");
  EXPECT_EQ(s.at("slot_offset"), "11");
  EXPECT_EQ(s.at("slot_consumer"), "taluvex-coin-slot");
  EXPECT_EQ(s.at("slot_level"), "0");
  EXPECT_EQ(s.at("pulse"), "held");
  EXPECT_EQ(s.at("pulse_offset"), "12");
  EXPECT_EQ(s.at("pulse_consumer"), "taluvex-coin-pulse");
  EXPECT_EQ(s.at("pulse_bias"), "pull-up");
  EXPECT_EQ(s.at("pulse_edge"), "falling");
  EXPECT_FALSE(gpio->slot_is_on());
  EXPECT_TRUE(log.contains(
      "gpio: chip=/dev/gpiochip0 pulse_line=12 slot_line=11 (active_high=True, currently OFF)"));
}

TEST_F(GpioManagerTest, SlotLevelsFollowTheWiring) {
  struct Case {
    const char* active_high;
    const char* off_level;
    const char* on_level;
  };
  // Any nonzero number means active high, so "2" and "-1" behave like "1", and blanks around the
  // number are ignored. With "0" the levels swap: off drives 1 and on drives 0.
  for (const Case c : {Case{"1", "0", "1"}, Case{"0", "1", "0"}, Case{"2", "0", "1"},
                       Case{"-1", "0", "1"}, Case{" 0 ", "1", "0"}}) {
    SCOPED_TRACE(c.active_high);
    // SetUp ran once for the whole test, so each wiring needs its own reset, or it could read the
    // level left by the one before.
    fake_gpio::reset();
    Config cfg = seeded();
    cfg["slot_power_active_high"] = c.active_high;
    LogCapture log;
    auto gpio = manager(cfg);
    EXPECT_EQ(slot_level(), c.off_level);
    gpio->slot_on();
    EXPECT_EQ(slot_level(), c.on_level);
    EXPECT_TRUE(gpio->slot_is_on());
    gpio->slot_off();
    EXPECT_EQ(slot_level(), c.off_level);
    EXPECT_FALSE(gpio->slot_is_on());
    // One line per switch: claiming the line in its off state must not log a switch, or OFF would
    // count 2 here.
    EXPECT_EQ(log.count("slot power → ON"), 1u);
    EXPECT_EQ(log.count("slot power → OFF"), 1u);
  }
}

TEST_F(GpioManagerTest, SettingsThatAreNoLineOffsetRefuseToStart) {
  struct Case {
    const char* key;
    std::optional<std::string> value;  // none: the key is missing
    bool starts;
  };
  // A trailing blank is accepted, while trailing letters, a fraction, a negative offset, a word in
  // place of the flag and a missing key each refuse.
  for (const Case& c :
       {Case{"pulse_line", "12 ", true}, Case{"pulse_line", "12a", false},
        Case{"pulse_line", "12.5", false}, Case{"pulse_line", "-1", false},
        Case{"slot_power_line", std::nullopt, false}, Case{"slot_power_active_high", "yes", false},
        Case{"gpiochip", std::nullopt, false}}) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value.value_or("(missing)"));
    fake_gpio::reset();
    Config cfg = seeded();
    if (c.value) {
      cfg[c.key] = *c.value;
    } else {
      cfg.erase(c.key);
    }
    if (c.starts) {
      // The manager is a temporary here and is gone once this check is done, so the next case
      // finds no line held by it.
      EXPECT_EQ(manager(cfg)->pulse_line(), 12);
    } else {
      EXPECT_THROW(manager(cfg), std::runtime_error);
      // An empty state shows that the settings are checked before a line is requested. A later
      // check would leave at least a released slot behind.
      EXPECT_TRUE(fake_gpio::state().empty()) << "nothing may be claimed";
    }
  }
}

TEST_F(GpioManagerTest, RefusedLineReleasesWhatWasClaimed) {
  // The slot is requested as an output, which still works, and the pulse line after it fails. The
  // constructor throws, so the caller gets no manager to close, and the slot and chip must already
  // be given back.
  fake_gpio::fail("request_edges");
  EXPECT_THROW(manager(seeded()), GpioError);
  const auto s = fake_gpio::state();
  EXPECT_EQ(s.at("slot"), "released");
  EXPECT_EQ(s.at("chip"), "closed");
  // The pulse request was never granted, so its key is absent rather than "released".
  EXPECT_EQ(s.count("pulse"), 0u);
}

TEST_F(GpioManagerTest, EdgesBetweenWaitsComeBackTogetherOldestFirst) {
  auto gpio = manager(seeded());
  // A wait that runs out returns an empty batch and is no error. The failing wait at the end of
  // this test throws instead, so a caller can tell a quiet line from a broken one.
  EXPECT_TRUE(gpio->wait_pulse(10ms).empty());
  // The manager already holds the line, which matters because edges written while it is free are
  // lost.
  fake_gpio::inject({3'000'000'000, 3'100'000'000, 3'200'000'000});
  const auto edges = gpio->wait_pulse(5s);
  ASSERT_EQ(edges.size(), 3u);
  EXPECT_EQ(edges[0].timestamp_ns, 3'000'000'000);
  EXPECT_EQ(edges[2].timestamp_ns, 3'200'000'000);
  EXPECT_TRUE(gpio->wait_pulse(10ms).empty());
  fake_gpio::fail("wait");
  EXPECT_THROW(gpio->wait_pulse(10ms), GpioError);
}

TEST_F(GpioManagerTest, EdgesBeyondTheKernelsQueueAreDropped) {
  auto gpio = manager(seeded());
  std::vector<std::int64_t> twenty;
  for (std::int64_t i = 0; i < 20; ++i) twenty.push_back(3'000'000'000 + i);
  // All 20 edges arrive in one write: the queue takes the first 16, up to 3'000'000'015, and the
  // last 4 are counted as dropped.
  fake_gpio::inject(twenty);
  const auto edges = gpio->wait_pulse(5s);
  ASSERT_EQ(edges.size(), 16u);
  EXPECT_EQ(edges[15].timestamp_ns, 3'000'000'015) << "the oldest are kept";
  EXPECT_TRUE(gpio->wait_pulse(10ms).empty());
  EXPECT_EQ(fake_gpio::state().at("edges_dropped"), "4");
  // Read as they come, a longer train loses nothing.
  for (int batch = 0; batch < 3; ++batch) {
    fake_gpio::inject({twenty.begin(), twenty.begin() + 16});
    EXPECT_EQ(gpio->wait_pulse(5s).size(), 16u);
  }
  // The three batches added 48 edges, yet the count stays at the 4 from the first train, since
  // each batch was read before the next came.
  EXPECT_EQ(fake_gpio::state().at("edges_dropped"), "4");
}

TEST_F(GpioManagerTest, LateSlotOnCannotOutliveClose) {
  // The outcome depends on how the two threads interleave, so the race is run repeatedly.
  for (int round = 0; round < 20; ++round) {
    fake_gpio::reset();
    auto gpio = manager(seeded());
    std::atomic<bool> go{false};
    std::thread socket_thread([&] {
      while (!go.load()) std::this_thread::yield();
      // Only a GpioError ends this loop. If slot_on kept succeeding after close, the join below
      // would never return.
      for (;;) {
        try {
          gpio->slot_on();
        } catch (const GpioError&) {
          return;  // released
        }
      }
    });
    go.store(true);
    gpio->close();
    socket_thread.join();
    // The last level driven stays readable after the release. If a slot_on could get in between
    // close's switching off and its release, this would read 1 and the acceptor would stay
    // powered.
    EXPECT_EQ(slot_level(), "0") << "round " << round;
  }
}

TEST_F(GpioManagerTest, CloseSwitchesTheSlotOffThenReleasesEverything) {
  auto gpio = manager(seeded());
  gpio->slot_on();
  // Capturing only from here leaves out the ON line, so the OFF line found below comes from close.
  LogCapture log;
  gpio->close();
  EXPECT_TRUE(log.contains("slot power → OFF"));
  const auto s = fake_gpio::state();
  EXPECT_EQ(s.at("slot_level"), "0");
  EXPECT_EQ(s.at("slot"), "released");
  EXPECT_EQ(s.at("pulse"), "released");
  EXPECT_EQ(s.at("chip"), "closed");
  // A slot request that arrives after close fails instead of touching a released line.
  EXPECT_THROW(gpio->slot_on(), GpioError);
  EXPECT_THROW(gpio->slot_is_on(), GpioError);
}

TEST_F(GpioManagerTest, CloseOnAVanishedChipIsSilent) {
  auto gpio = manager(seeded());
  gpio->slot_on();
  // Named only after slot_on, which needs a working set. From here the line can be neither driven
  // nor read.
  fake_gpio::fail("set");
  fake_gpio::fail("get");
  LogCapture log;
  EXPECT_THROW(gpio->slot_off(), GpioError);
  EXPECT_THROW(gpio->slot_is_on(), GpioError);
  EXPECT_NO_THROW(gpio->close());
  // A set that failed must not be logged as a switch, neither by slot_off nor by close. The
  // earlier ON line came before the capture.
  EXPECT_FALSE(log.contains("slot power"));
  EXPECT_EQ(fake_gpio::state().at("chip"), "closed");
}
