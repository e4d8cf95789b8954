// The box's one coin slot and who holds it. Coins never reach the portal one by one: the coin
// daemon writes a coin_events row per coin, and a session's coins are the rows added since
// its baseline. That is sound only while one address holds the slot, across both kinds of
// coin session: paying (Insert Coin, ending in a new voucher) and extend (topping up the
// caller's running voucher). The tables live in memory only, in insertion order, under one
// mutex held over table operations alone.
//
// A session goes starting -> open -> ending -> gone. A start reserves it (the holder check and
// the reservation are one step, so parallel starts cannot both pass), reads the baseline and
// powers the slot without the lock, then opens or releases it. Every end claims it first
// (open -> ending), so no two ends handle the same coins; an end that cannot finish opens it
// again and the coins stay with it. Each session is also a row of the database (see
// stored_sessions) from its start until its coins are settled.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace taluvex::portal {

// The session's clocks, on the monotonic clock so that a step of the wall clock neither keeps a
// slot nobody uses nor ends one in use: polled_ns, its page's last poll (or its start);
// active_ns, what the slot's time-out counts from: the start, a restart by the holder, or the
// last new coin a poll or the watchdog saw (coins_seen: the coin count seen then). capped: the
// slot was switched off for the session while it stays open (it reached MAX_COINS_PER_TX
// coins, or an end that switched it off could not finish), so it is not powered again for it.
struct SlotUse {
  std::int64_t polled_ns = 0;
  std::int64_t active_ns = 0;
  std::int64_t coins_seen = 0;
  bool capped = false;
};

struct PayingSession {
  static constexpr const char* KIND = "paying";
  std::int64_t started_at = 0;
  std::int64_t last_poll_at = 0;  // rewritten by every status poll of the holder
  std::int64_t baseline_event_count = 0;
  std::optional<std::string> mac;  // as the start found it
  SlotUse use{};
};

struct ExtendSession {
  static constexpr const char* KIND = "extend";
  std::string voucher_code;  // the voucher the coins will extend
  std::int64_t started_at = 0;
  std::int64_t baseline_event_count = 0;
  std::optional<std::string> mac;
  std::int64_t last_poll_at = 0;  // rewritten by the session polls of the paying page
  SlotUse use{};
};

class CoinSlot {
 public:
  enum class Stage { starting, open, ending };

  struct Reservation {
    enum class Outcome {
      reserved,  // a new session, starting: open() or release() it
      reopened,  // the caller's open session of this kind: power the slot again
      busy,      // someone holds the slot: `holder` (the caller itself while its other kind
                 // of session is open, or while one of its starts or ends is at work)
    };
    Outcome outcome = Outcome::busy;
    std::string holder;
    std::int64_t baseline_event_count = 0;  // reopened: the session's baseline, kept
  };

  // What an end took: the session, now ending, or none when the caller had none open.
  // slot_free: the caller had none and no address holds a session of either kind, so an end
  // that powers the slot off cannot cut another customer's coins off.
  template <typename Session>
  struct Claim {
    std::optional<Session> session;
    bool slot_free = false;
  };

  // Reserves `fresh` under ip unless the slot is held (see Reservation). A reopened session
  // counts as polled now.
  template <typename Session>
  Reservation reserve(const std::string& ip, const Session& fresh, std::int64_t now);
  // The reservation becomes an open session, as the start completed it (baseline included),
  // started now.
  template <typename Session>
  void open(const std::string& ip, const Session& started, std::int64_t now);
  // Drops a reservation whose start failed.
  template <typename Session>
  void release(const std::string& ip);

  template <typename Session>
  Claim<Session> claim(const std::string& ip);
  // An end that could not finish: the session is open again, its coins with it, its slot off.
  template <typename Session>
  void unclaim(const std::string& ip);
  // An end that finished.
  template <typename Session>
  void remove(const std::string& ip);

  // The caller's session, open or ending; none while it is only starting.
  template <typename Session>
  std::optional<Session> find(const std::string& ip);

  // The holder's poll: its session of that kind, open or ending, with last_poll_at set to
  // now (and polled_ns to the monotonic clock), or none.
  template <typename Session = PayingSession>
  std::optional<Session> poll(const std::string& ip, std::int64_t now);

  // The coin count as a poll or the watchdog read it: a count above the last one seen is
  // activity of every open session of that kind. Returns the holders that have reached
  // MAX_COINS_PER_TX coins with the slot not yet switched off for it (see mark_capped).
  template <typename Session>
  std::vector<std::string> note_coins(std::int64_t total);
  template <typename Session>
  void mark_capped(const std::string& ip);

  // After a restart of its session has powered the slot: whether ip's session of that kind is
  // still open and, if not, whether another address holds the slot.
  struct Holding {
    bool open = false;
    bool other_holder = false;
  };
  template <typename Session>
  Holding holding(const std::string& ip);

  // The holders of open sessions of that kind whose slot ought to be powered (not capped).
  template <typename Session>
  std::vector<std::string> wanting_power();

  // The watchdog's claim: every open session of that kind last polled before poll_cutoff, or
  // whose last activity came before activity_cutoff (monotonic nanoseconds), now ending, in
  // insertion order.
  template <typename Session = PayingSession>
  std::vector<std::pair<std::string, Session>> claim_stuck(
      std::int64_t poll_cutoff_ns, std::int64_t activity_cutoff_ns = INT64_MIN);

  // A session read back from the database after a restart, open as it was stored.
  template <typename Session>
  void restore(const std::string& ip, const Session& stored);
  // While the stored sessions cannot be read, nobody else may take the slot: their coins would
  // be counted twice.
  void hold_for_stored(bool hold);
  bool held_for_stored();

 private:
  template <typename Session>
  struct Entry {
    std::string ip;
    Session session;
    Stage stage = Stage::starting;
  };
  template <typename Session>
  using Table = std::vector<Entry<Session>>;

  template <typename Session>
  Table<Session>& table();
  template <typename Session>
  Entry<Session>* entry(const std::string& ip);
  bool held_by_other(const std::string& ip, std::string& holder) const;
  bool empty() const { return paying_.empty() && extend_.empty() && !held_for_stored_; }

  std::mutex mutex_;
  bool held_for_stored_ = false;
  Table<PayingSession> paying_;
  Table<ExtendSession> extend_;
};

// A start's reservation, released on every way out unless it was opened.
template <typename Session>
class Reserved {
 public:
  Reserved(CoinSlot& slot, std::string ip) : slot_(slot), ip_(std::move(ip)) {}
  ~Reserved() {
    if (!opened_) slot_.release<Session>(ip_);
  }
  Reserved(const Reserved&) = delete;
  Reserved& operator=(const Reserved&) = delete;
  void open(const Session& started, std::int64_t now) {
    slot_.open<Session>(ip_, started, now);
    opened_ = true;
  }

 private:
  CoinSlot& slot_;
  std::string ip_;
  bool opened_ = false;
};

// An end's claim, opened again on every way out unless the end finished.
template <typename Session>
class Claimed {
 public:
  Claimed(CoinSlot& slot, std::string ip) : slot_(slot), ip_(std::move(ip)) {}
  ~Claimed() {
    if (!finished_) slot_.unclaim<Session>(ip_);
  }
  Claimed(const Claimed&) = delete;
  Claimed& operator=(const Claimed&) = delete;
  void finish() {
    slot_.remove<Session>(ip_);
    finished_ = true;
  }

 private:
  CoinSlot& slot_;
  std::string ip_;
  bool finished_ = false;
};

// The portal's one slot.
CoinSlot& coin_slot();

}  // namespace taluvex::portal
