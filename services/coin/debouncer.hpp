// Decides for each falling edge whether it is a coin: edges closer than the debounce window
// to the last accepted coin are contact bounce, and no more than a ceiling of coins is taken
// in any 60 s, which stops a stuck or tampered line from minting credit.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace taluvex::coin {

inline constexpr std::string_view REJECT_DEBOUNCE = "debounce";
inline constexpr std::string_view REJECT_FLOOD = "flood";

struct Verdict {
  bool accepted = false;
  std::optional<std::string_view> reason;  // REJECT_DEBOUNCE or REJECT_FLOOD when rejected
};

class CoinDebouncer {
 public:
  CoinDebouncer(std::int64_t pulse_ms, std::int64_t max_per_minute);

  // ts_ns: the edge's kernel timestamp. Rejected edges change nothing that later edges see.
  Verdict accept(std::int64_t ts_ns);

 private:
  std::mutex lock_;
  std::int64_t pulse_ns_;
  std::int64_t max_per_minute_;
  std::int64_t last_accepted_ns_ = 0;
  std::vector<double> recent_;  // seconds of the coins accepted in the last 60 s, oldest first
};

}  // namespace taluvex::coin
