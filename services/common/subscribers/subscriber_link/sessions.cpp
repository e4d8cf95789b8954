// The session files of the pppd link hooks: one file per live session, named after its ppp
// interface, holding the subscriber's username, the session's pppd pid and when that pppd
// started, so that a file left behind by a session that ended unseen never names the pppd
// that took over its pid.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "common/base/atomic_file.hpp"
#include "common/base/files.hpp"
#include "common/base/text.hpp"
#include "common/subscribers/subscriber_link.hpp"
#include "common/subscribers/subscriber_link/internal.hpp"

namespace taluvex::subscriber_link {

using namespace internal;

namespace {

// The names in the directory, none when it cannot be listed.
std::optional<std::vector<std::string>> list_names(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (!ec) return names;
  if (ec != std::errc::no_such_file_or_directory) {
    logger()->debug("read_sessions listdir failed: {}", ec.message());
  }
  return std::nullopt;
}

std::optional<Session> read_session(const std::filesystem::path& file) {
  std::string content;
  try {
    content = files::read_all(file);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (text::drop_invalid_utf8(content) != content) return std::nullopt;
  const std::vector<std::string> tokens = text::split_space(content);
  if (tokens.size() < 2) return std::nullopt;
  const std::optional<std::int64_t> pid = text::parse_int(tokens[1]);
  if (!pid) return std::nullopt;
  const std::optional<std::int64_t> started =
      tokens.size() > 2 ? text::parse_int(tokens[2]) : std::nullopt;
  return Session{file.filename().string(), tokens[0], *pid, started};
}

}  // namespace

std::vector<Session> read_sessions() {
  std::vector<Session> sessions;
  const auto names = list_names(SESSION_DIR);
  if (!names) return sessions;
  for (const std::string& name : *names) {
    if (!name.starts_with("ppp")) continue;
    if (auto s = read_session(std::filesystem::path(SESSION_DIR) / name)) {
      sessions.push_back(std::move(*s));
    }
  }
  return sessions;
}

void write_session(const std::string& iface, const std::string& username, pid_t pid,
                   std::optional<std::int64_t> started) {
  const std::string content = started ? fmt::format("{} {} {}\n", username, pid, *started)
                                      : fmt::format("{} {}\n", username, pid);
  atomic_file::write(std::filesystem::path(SESSION_DIR) / iface, content, 0644);
}

void remove_session(const std::string& iface) {
  std::filesystem::remove(std::filesystem::path(SESSION_DIR) / iface);
}

std::optional<std::int64_t> process_start(std::int64_t pid) {
  std::string stat;
  try {
    stat = files::read_all(fmt::format("/proc/{}/stat", pid));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // The name in parentheses may hold blanks and parentheses of its own: the fields after it
  // start past the last ')'. The start time is the 20th of them (the 22nd of the line).
  constexpr std::size_t START_FIELD = 19;
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  const std::vector<std::string> fields = text::split_space(stat.substr(name_end + 1));
  if (fields.size() <= START_FIELD) return std::nullopt;
  return text::parse_int(fields[START_FIELD]);
}

}  // namespace taluvex::subscriber_link
