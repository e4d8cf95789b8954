// What the tc source files share and nothing outside them uses (but the benchmark, which
// compares the two ways of running a plan, and the tests, which act in the removal's seams).
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/command.hpp"
#include "common/base/fmt.hpp"
#include "common/base/seams.hpp"
#include "common/firewall/tc.hpp"

namespace taluvex::firewall_netlink {
class Socket;
}

namespace taluvex::tc::internal {

std::shared_ptr<spdlog::logger> logger();

// Whether a tc failure text (any letter case) only says the object is already there or
// already gone, or that the interface does not exist.
bool is_ignorable(std::string_view error_text);

// The TcError message of a run that did not end by itself: "tc timed out", or
// "/usr/sbin/tc not found". Nothing for a run that ended. A program that exists but could not
// be started throws std::runtime_error.
std::optional<std::string> unfinished_reason(const command::Result& r);

// A name that follows the lan_iface setting's interface-name rule exactly (not trimmed).
bool is_iface_name(std::string_view name);

// One tc command and how its failure is taken, as run_tc would take it.
struct Step {
  std::vector<std::string> args;
  bool ignore_existing = false;
};

// Commands that depend on each other: each runs only when the one before it went through.
using Block = std::vector<Step>;

// Absent when every step of a block went through (an ignored failure counts as through);
// else the TcError message of the step that stopped it.
using Outcome = std::optional<std::string>;

enum class Mode {
  single,  // one tc process per command, the blocks one after another
  batch,   // one `tc -force -batch -` process per stage: the n-th steps of all blocks
};

// Runs independent blocks. Both modes give each block the same outcome and the kernel the
// same end state; a batch runs as many processes as the longest block has steps. Throws only
// what run_tc throws besides TcError.
std::vector<Outcome> run_blocks(const std::vector<Block>& blocks, Mode mode);

// Rebuilds the trees running their commands in the given mode; the public one batches.
void setup_root_qdiscs(std::int64_t total_down_kbps, std::int64_t total_up_kbps, Mode mode);

// --- clients' objects over rtnetlink ---

// A u32 filter of a download tree as the kernel holds it: pref 1, protocol ip, one key that
// matches the whole destination address (offset 16, mask ffffffff).
struct DownloadFilter {
  std::uint32_t handle = 0;
  std::uint32_t address = 0;  // host order
  std::uint32_t classid = 0;  // the class it sends to: 1:96 is 0x10096
};

// The download filters under 1: on the interface, from one dump. Throws std::system_error
// when the kernel cannot be asked.
std::vector<DownloadFilter> dump_download_filters(firewall_netlink::Socket& socket, int ifindex);

// A client's class whose client left is parked, not deleted: each class deletion (and each
// creation) costs the kernel a walk over every class of its interface and every class's
// filter block, so deleting a pass's thousands of classes took time growing with their
// square, where changing a class takes the same time however many there are. No filter sends
// to a parked class; its ceiling lets what was queued for it drain at once, and its priority
// tells it from a client's class, whose priority is always 0. The next client of its number
// deletes it and makes its class anew: a class keeps its byte counters across a change, and
// the next client's totals start at its own connect.
inline constexpr std::uint64_t PARKED_RATE_BITS = 8000;
inline constexpr std::uint64_t PARKED_CEIL_BITS = 1000000000;
inline constexpr std::uint32_t PARKED_PRIO = 7;

// Whether a "class htb" line of `tc class show` is a parked class's.
bool shows_parked(std::string_view class_line);

// A client's object to take away: a filter under 1: with pref 1 and protocol ip, deleted, or
// an HTB class, parked.
struct Deletion {
  enum class Kind { u32_filter, fw_filter, htb_class };
  Kind kind = Kind::htb_class;
  int ifindex = 0;
  std::uint32_t handle = 0;  // the filter's handle (a fw filter's is its mark), or the class id
};

// The kernel's refusal of one request: its error number and its words as tc prints them
// ("Error: HTB class in use." or "RTNETLINK answers: Operation not permitted").
struct Refusal {
  int error = 0;
  std::string text;
};

// Deletes the filters and parks the classes, many to a send but no more than the socket's
// buffer holds the answers of, each acknowledged on its own; a refusal per object, absent
// when it went. A socket that fails midway, or a kernel clock that cannot be read to size a
// parked class's bursts, throws std::system_error: what it had not answered is unknown then,
// and the caller takes it for failed.
std::vector<std::optional<Refusal>> delete_objects(firewall_netlink::Socket& socket,
                                                   const std::vector<Deletion>& deletions);

// An HTB class of an interface: 1:96 is 0x10096.
struct ClassRef {
  int ifindex = 0;
  std::uint32_t classid = 0;
};

enum class ClassState { absent, live, parked };

// What a reading found: absent also when the interface has no tree; a refusal other than
// "not there" comes with absent.
struct ClassReading {
  ClassState state = ClassState::absent;
  std::optional<Refusal> refusal;
};

// Reads each class, many to a send. Throws std::system_error when the kernel cannot be asked.
std::vector<ClassReading> read_classes(firewall_netlink::Socket& socket,
                                       const std::vector<ClassRef>& classes);

// Deletes each class, many to a send, each acknowledged: a refusal per class, absent when it
// went. Throws std::system_error when the kernel cannot be asked.
std::vector<std::optional<Refusal>> delete_classes(firewall_netlink::Socket& socket,
                                                   const std::vector<ClassRef>& classes);

// The byte counters of the live client classes of an interface (parked ones are no one's),
// from one dump. Throws std::system_error when the kernel cannot be asked.
ClassBytes dump_class_bytes(firewall_netlink::Socket& socket, int ifindex);

// The file whose lock every add and removal of clients' objects holds, in every process.
inline constexpr const char* CLIENTS_LOCK = "/run/taluvex/tc-clients.lock";

// The deletion's words in tc's command language, for the debug log.
std::string describe(const Deletion& deletion, const std::string& iface);

// Where the tests step into the module; each runs when set.
struct Seams {
  // Before each filter listing and before each round of deletions of a removal, and before an
  // add reads its classes: the tests act there as another process would between a listing and
  // its deletions, or throw std::system_error as a kernel that refuses.
  std::function<void(const std::string& iface)> before_listing_filters{};
  std::function<void(const std::vector<Deletion>& deletions)> before_deleting_objects{};
  std::function<void(const std::vector<ClassRef>& classes)> before_reading_classes{};
  // When an add or a removal finds the clients' lock held by another and is about to wait for
  // it: the tests learn there that the other waits.
  std::function<void()> while_clients_lock_busy{};
  // Before each counter dump: the tests throw std::system_error there as a kernel that cannot
  // be asked.
  std::function<void(const std::string& iface)> before_reading_counters{};
};
// None set, but while a ScopedSeams lives.
extern seams::Slot<Seams> installed_seams;
inline const Seams& seams() { return installed_seams.get(); }
using ScopedSeams = seams::Scoped<installed_seams>;

}  // namespace taluvex::tc::internal
