// The service's connection places: at most MAX_PER_PEER per address and MAX in all. Until it
// has logged in a connection holds a pending place, and pending places never exceed half of
// all, so idle or silent connections from many addresses cannot take the places of the
// boards. An address that has logged in before (a board that reconnects) is admitted past
// that half, so long as a place is free at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace taluvex::api {

class Slots {
 public:
  static constexpr std::size_t MAX_PER_PEER = 8;
  static constexpr std::size_t MAX = 512;
  static constexpr std::size_t MAX_PENDING = MAX / 2;
  // Addresses remembered as having logged in; past it the longest unseen is forgotten.
  static constexpr std::size_t KNOWN_PEERS = 1024;

  // The place of one admitted connection.
  using Place = std::uint64_t;

  enum class Verdict { admitted, peer_full, all_full, pending_full };
  // The counts as they stood when the connection was judged (before it was counted).
  struct Decision {
    Verdict verdict = Verdict::admitted;
    std::size_t from_peer = 0;
    std::size_t open = 0;
    std::size_t pending = 0;
    Place place = 0;  // when admitted
  };

  Decision admit(const std::string& peer);
  // The connection holding the place has logged in: its place is pending no more, however
  // often it logs in.
  void logged_in(Place place);
  // The connection holding the place has ended, whatever ended it: the place leaves the
  // count it is in. A place given back already is no place.
  void release(Place place);
  // Waits until no place is held; false when limit passed first.
  bool wait_empty(std::chrono::milliseconds limit);

 private:
  struct Held {
    std::string peer;
    bool pending = true;
  };

  void remember(const std::string& peer);

  std::mutex mutex_;
  std::condition_variable all_released_;
  // The one record of the places: every count is read from it, so none can drift from the
  // connections it counts.
  std::map<Place, Held> held_;
  Place next_place_ = 0;
  std::map<std::string, std::uint64_t> known_;  // address -> when it last logged in (a count)
  std::uint64_t logins_ = 0;
};

}  // namespace taluvex::api
