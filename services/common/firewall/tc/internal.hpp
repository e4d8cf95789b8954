// What the tc source files share and nothing outside them uses (but the benchmark, which
// compares the two ways of running a plan).
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/command.hpp"
#include "common/firewall/tc.hpp"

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

}  // namespace taluvex::tc::internal
