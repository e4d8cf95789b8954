// A renewal of the session daemon's, run in process, that another side meets between its read
// of the devices an active session holds and its batch: how a test shows that taking a device
// off, in another process, waits for a renewal that read it as held. For tests that link the
// session daemon's code and the coin tests' process helper.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "coin/daemon_process.hpp"
#include "common/base/db.hpp"
#include "common/firewall/nft.hpp"
#include "session/effects.hpp"
#include "session/renewal_seams.hpp"
#include "support.hpp"

namespace taluvex::testing {

// Renews macs for window_s. Once the renewal has read, other starts on a thread of its own,
// and the batch waits until other has finished or waits for the renewals' lock. The thread is
// joined before the answer: the renewal's failures by MAC.
inline std::map<std::string, std::string> renew_while(const std::vector<std::string>& macs,
                                                      std::int64_t window_s,
                                                      const std::function<void()>& other) {
  std::atomic<bool> finished = false;
  std::optional<std::jthread> side;
  std::map<std::string, std::string> failures;
  {
    const session::ScopedRenewalSeams held({.before_batch = [&] {
      side.emplace([&] {
        other();
        finished = true;
      });
      EXPECT_TRUE(coin::testing::eventually(
          [&] { return finished || someone_waits_for(nft::RENEWAL_LOCK); }));
    }});
    SQLite::Database conn = db::open_db(true);
    session::RefreshMark mark;
    failures = session::renew_held(conn, {macs}, window_s, mark).front();
  }
  side.reset();
  return failures;
}

}  // namespace taluvex::testing
