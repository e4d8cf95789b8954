/*
 * Turns the held devices into a text file of one line each and back, the writer's two line shapes
 * being the only ones the reader accepts; a failed write answers false and a file that cannot be
 * opened or read answers nullopt.
 */
#include "session/carry.hpp"

#include <cerrno>
#include <system_error>

#include "common/base/atomic_file.hpp"
#include "common/base/files.hpp"
#include "common/base/mac.hpp"
#include "common/base/text.hpp"
#include "session/logger.hpp"

namespace taluvex::session {

bool keep_for_next_run(const Carry& carry) {
  try {
    std::string content;
    for (const std::string& mac : carry.macs) {
      const auto failing = carry.failing_since.find(mac);
      content += failing == carry.failing_since.end()
                     ? mac + "\n"
                     : mac + " " + std::to_string(failing->second) + "\n";
    }
    atomic_file::write(CARRY_PATH, content, 0600);
    return true;
  } catch (const std::exception& e) {
    logger()->warn("renewals not kept for the next start: {}", e.what());
    return false;
  }
}

// A line that is not one MAC in nft's form, with or without a whole number after it, is
// dropped: only what this daemon wrote is renewed.
std::optional<Carry> carried_from_last_run() {
  std::string content;
  try {
    content = files::read_all(CARRY_PATH);
  } catch (const std::system_error& e) {
    // No file is the ordinary first start of a boot, so ENOENT stays silent; both cases give
    // nullopt.
    if (e.code().value() != ENOENT) logger()->warn("carried renewals not read: {}", e.what());
    return std::nullopt;
  }
  Carry carry;
  for (const std::string& line : text::split(content, '\n')) {
    const std::vector<std::string> words = text::split(std::string(text::strip(line)), ' ');
    if (!mac::is_canonical(words[0]) || words.size() > 2) continue;
    if (words.size() == 2) {
      const std::optional<std::int64_t> since = text::parse_int(words[1]);
      // An unreadable time drops the whole line, its MAC too, so a device in failing_since is
      // always in macs as well.
      if (!since) continue;
      carry.failing_since.emplace(words[0], *since);
    }
    carry.macs.insert(words[0]);
  }
  return carry;
}

}  // namespace taluvex::session
