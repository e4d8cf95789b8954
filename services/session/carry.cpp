#include "session/carry.hpp"

#include <cerrno>
#include <system_error>

#include "common/base/atomic_file.hpp"
#include "common/base/files.hpp"
#include "common/base/mac.hpp"
#include "common/base/text.hpp"
#include "session/logger.hpp"

namespace taluvex::session {

// One MAC a line.
bool keep_for_next_run(const std::set<std::string>& macs) {
  try {
    std::string content;
    for (const std::string& mac : macs) content += mac + "\n";
    atomic_file::write(CARRY_PATH, content, 0600);
    return true;
  } catch (const std::exception& e) {
    logger()->warn("renewals not kept for the next start: {}", e.what());
    return false;
  }
}

// A line that is no MAC in nft's form is dropped: only what this daemon wrote is renewed.
std::optional<std::set<std::string>> carried_from_last_run() {
  std::set<std::string> macs;
  std::string content;
  try {
    content = files::read_all(CARRY_PATH);
  } catch (const std::system_error& e) {
    if (e.code().value() != ENOENT) logger()->warn("carried renewals not read: {}", e.what());
    return std::nullopt;
  }
  for (const std::string& line : text::split(content, '\n')) {
    const std::string mac(text::strip(line));
    if (mac::is_canonical(mac)) macs.insert(mac);
  }
  return macs;
}

}  // namespace taluvex::session
