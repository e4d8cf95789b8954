// The projection of the authorizable accounts into pppd's CHAP secrets file: one managed
// block at the end of the file, every other line kept as it stood.
#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <system_error>

#include "common/base/atomic_file.hpp"
#include "common/base/files.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/subscribers/subscriber_accounts.hpp"

namespace taluvex::subscriber_accounts {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("common.subscriber_accounts");
  return l;
}

// Length of the line break at s[i], 0 when none starts there. Only LF, CR LF and CR end a
// line, as pppd reads the file: the other breaks of Unicode are bytes of a foreign line, kept.
std::size_t break_at(std::string_view s, std::size_t i) {
  switch (s[i]) {
    case '\r':
      return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
    case '\n':
      return 1;
    default:
      return 0;
  }
}

// The lines of s without their breaks; a break at the very end makes no empty last line.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = break_at(s, i);
    if (len == 0) {
      ++i;
      continue;
    }
    lines.push_back(s.substr(start, i - start));
    i += len;
    start = i;
  }
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

// A row whose stored username or password no longer passes the validators (written by hand
// into the database, or by an older release) could break pppd's file: it is left out.
bool fits_the_file(const Account& a) {
  try {
    if (validate_username(a.username) != a.username) throw AccountError("username_invalid");
    validate_password(a.password);
    return true;
  } catch (const AccountError& e) {
    logger()->warn("render_secrets: account id={} left out: {}", a.id, e.what());
    return false;
  }
}

std::string render_block(const std::vector<Account>& accounts) {
  std::string out;
  for (const char* line :
       {MANAGED_BEGIN, "# Managed by taluvex \u2014 PPPoE subscriber accounts.",
        "# Regenerated on every account change; manual edits inside the markers are lost.",
        "# client\tserver\tsecret\tIP"}) {
    out += line;
    out += '\n';
  }
  for (const Account& a : accounts) {
    if (fits_the_file(a)) out += fmt::format("\"{}\"\t*\t\"{}\"\t*\n", a.username, a.password);
  }
  out += MANAGED_END;
  out += '\n';
  return out;
}

bool is_private_file(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  return !ec && fs::is_regular_file(st) &&
         st.permissions() == (fs::perms::owner_read | fs::perms::owner_write);
}

std::string read_or_empty(const std::string& path) {
  try {
    return files::read_all(path);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return "";
    throw;
  }
}

std::pair<bool, std::string> failed(const std::string& path, const std::string& error) {
  logger()->error("pppoe write_secrets({}) failed: {}", path, error);
  return {false, error};
}

}  // namespace

std::string render_secrets(std::optional<std::int64_t> now) {
  return render_block(authorizable_accounts(now));
}

std::string strip_managed_block(std::string_view text) {
  std::vector<std::string_view> kept;
  bool inside = false;
  for (const std::string_view line : split_lines(text)) {
    const std::string_view trimmed = text::strip(line);
    if (inside) {
      if (trimmed == MANAGED_END) inside = false;
    } else if (trimmed == MANAGED_BEGIN) {
      inside = true;
    } else {
      kept.push_back(line);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  return out;
}

std::pair<bool, std::string> write_secrets(const std::string& path,
                                           std::optional<std::int64_t> now) {
  // An unreadable database is no reason to refuse every subscriber: the file stays as it is.
  const AccountsRead read = read_authorizable_accounts(now);
  if (!read.accounts) return failed(path, read.error);
  const std::string block = render_block(*read.accounts);
  try {
    // Foreign lines are kept byte for byte, whatever their encoding: one stray byte of a
    // hand-written line must not keep deleted and suspended subscribers in the file.
    const std::string current = read_or_empty(path);
    std::string foreign = strip_managed_block(current);
    foreign.erase(foreign.find_last_not_of('\n') + 1);
    const std::string content = text::strip(foreign).empty() ? block : foreign + "\n\n" + block;
    // The periodic pass asks every minute; a file that already says this, privately, is not
    // written again.
    if (content == current && is_private_file(path)) return {true, ""};
    atomic_file::write(path, content, 0600);
    return {true, ""};
  } catch (const std::exception& e) {
    return failed(path, e.what());
  }
}

}  // namespace taluvex::subscriber_accounts
