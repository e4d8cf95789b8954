/*
 * Runs the nft program and holds the checks and text helpers its callers share. The three entry
 * points differ only in what they hand to run(): arguments alone, arguments with a limit, or
 * commands on standard input. run() asks for the share of the state, waits for nft, and then
 * returns its output or throws. The require_ checks throw the same NftError as a refusal does, so
 * one handler covers both.
 */
#include <algorithm>
#include <filesystem>

#include "common/base/command.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/log.hpp"
#include "common/base/mac.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft/internal.hpp"

namespace taluvex::nft {

namespace {

// A run that a signal ended says so: with nothing said, it reads like a refusal.
std::string failure_message(const command::Result& r) {
  for (const std::string* stream : {&r.err, &r.out}) {
    const std::string_view message = text::strip(*stream);
    if (!message.empty()) return std::string(message);
  }
  return r.term_signal != 0 ? r.error : "";
}

bool is_marker_line(std::string_view line) {
  // A blank line counts as a marker too, since nothing is found in it, so the joined message has
  // no empty lines.
  return line.find_first_not_of(" \t^~") == std::string_view::npos;
}

// nft -f prints under each diagnostic the input line it is about and a line of carets.
std::string diagnostics_only(const std::string& message, const std::string& input) {
  const std::vector<std::string> input_lines = text::split(input, '\n');
  std::vector<std::string> kept;
  for (const std::string& line : text::split(message, '\n')) {
    if (is_marker_line(line)) continue;
    // Both sides are compared stripped, so indentation does not hide an echo. With the input "add
    // rule x", the message "Error: syntax error", "add rule x", "    ^^^" keeps its first line
    // only.
    const bool echoed = std::any_of(input_lines.begin(), input_lines.end(), [&](const auto& in) {
      return text::strip(in) == text::strip(line);
    });
    if (!echoed) kept.push_back(line);
  }
  return text::join(kept, "\n");
}

std::string run(const std::vector<std::string>& args, const std::string& input,
                std::chrono::milliseconds limit = NFT_TIMEOUT) {
  std::vector<std::string> argv{NFT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  internal::logger()->debug("nft: {}", text::join(argv, " "));
  // Declared outside the call so that whatever share_state puts in it is held until nft has ended
  // and its result is read.
  std::optional<file_lock::Shared> share;
  internal::share_state(share);
  const command::Result r = command::run(argv, {.timeout = limit, .input = input});
  if (r.ok()) return r.out;
  if (r.timed_out) throw NftError("nft timed out");
  if (r.not_found) {
    // With an error code exists() does not throw: a path that cannot be looked at counts as not
    // found. When the program is there, the error thrown is no NftError, so handlers that retry a
    // refusal let it pass.
    std::error_code ec;
    if (!std::filesystem::exists(NFT_BIN, ec)) throw NftError(std::string(NFT_BIN) + " not found");
    throw std::runtime_error(r.error);
  }
  const std::string message = failure_message(r);
  throw NftError("nft failed: " + (input.empty() ? message : diagnostics_only(message, input)));
}

}  // namespace

std::string run_nft(const std::vector<std::string>& args) { return run(args, ""); }

std::string normalize_mac(std::string_view mac) {
  std::string folded = mac::folded(mac);
  if (!mac::is_canonical(folded)) {
    throw NftError("invalid MAC address: " + internal::quoted(folded));
  }
  return folded;
}

namespace internal {

seams::Slot<Seams> installed_seams;

std::string run_nft_within(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  return run(args, "", limit);
}

std::shared_ptr<spdlog::logger> logger() { return log::get("taluvex-nft"); }

std::string in_table(std::string_view name) {
  return std::string(TABLE_FAMILY) + " " + TABLE_NAME + " " + std::string(name);
}

void run_nft_transaction(const std::string& commands, std::chrono::milliseconds limit) {
  run({"-f", "-"}, commands, limit);
}

// Goes by the wording nft's message carries into the exception, in any case of letters. The "not
// found" of a missing nft program matches neither phrase.
bool is_absent(const NftError& e) {
  const std::string message = text::lower(e.what());
  return message.find("no such file or directory") != std::string::npos ||
         message.find("does not exist") != std::string::npos;
}

std::string quoted(std::string_view value) {
  std::string out(1, '\'');
  out.append(value);
  out += '\'';
  return out;
}

void require_positive(std::int64_t timeout_seconds) {
  if (timeout_seconds <= 0) {
    throw NftError("timeout must be positive, got " + std::to_string(timeout_seconds));
  }
}

void require_ipv4(std::string_view ip) {
  if (!ipv4::is_valid(ip)) throw NftError("invalid IPv4 address: " + quoted(ip));
}

// 15 characters and the closing zero fill the kernel's 16-byte name. No quote, space or newline
// passes, so a name that does cannot end the quotes it is written in.
bool valid_iface(std::string_view iface) {
  if (iface.empty() || iface.size() > 15) return false;
  for (const char c : iface) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void require_iface(std::string_view iface) {
  if (!valid_iface(iface)) throw NftError("invalid interface name: " + quoted(iface));
}

}  // namespace internal

}  // namespace taluvex::nft
