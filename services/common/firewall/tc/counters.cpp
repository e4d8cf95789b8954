// The byte counters of the client classes, read for the live traffic table every second it
// is open: one process for the upload tree and one for every download tree together, however
// many segments there are.
#include <charconv>

#include "common/base/command.hpp"
#include "common/base/text.hpp"
#include "common/firewall/tc.hpp"
#include "common/firewall/tc/internal.hpp"

namespace taluvex::tc {

namespace {

std::optional<std::int64_t> number(std::string_view digits, int base) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return n;
}

// The minor of a "class htb 1:5a ..." line when it is a client's (a parked class is no one's).
std::optional<std::int64_t> client_minor_of(const std::string& line) {
  if (internal::shows_parked(line)) return std::nullopt;
  const std::vector<std::string> words = text::split_space(line);
  if (words.size() < 3) return std::nullopt;
  const std::size_t colon = words[2].find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::optional<std::int64_t> minor = number(std::string_view(words[2]).substr(colon + 1), 16);
  if (!minor || !is_client_minor(*minor)) return std::nullopt;
  return minor;
}

std::optional<ClassBytes> run_counters(const std::vector<std::string>& argv,
                                       const std::string& input, std::string_view what,
                                       bool partial_output) {
  const command::Result r = command::run(argv, {.timeout = COUNTER_TIMEOUT, .input = input});
  if (r.timed_out || r.not_found) {
    internal::logger()->debug("tc parse for {} failed: {}", what, r.error);
    return std::nullopt;
  }
  // A batch goes on past an interface that does not exist (its exit status then says so);
  // what it printed for the others still counts. A failure that printed nothing read nothing.
  if (r.exit_code != 0 && (!partial_output || r.out.empty())) {
    internal::logger()->debug("tc parse for {} failed: exit {}", what, r.exit_code);
    return std::nullopt;
  }
  return parse_class_bytes(r.out);
}

}  // namespace

bool is_client_minor(std::int64_t minor) {
  return minor != 1 && minor != 0xffff && (minor & 0xff) != 0;
}

ClassBytes parse_class_bytes(std::string_view listing) {
  ClassBytes bytes;
  std::optional<std::int64_t> current;
  for (const std::string& raw : text::split(listing, '\n')) {
    const std::string line(text::strip(raw));
    if (line.starts_with("class htb ")) {
      current = client_minor_of(line);
    } else if (line.starts_with("Sent ") && current) {
      const std::vector<std::string> words = text::split_space(line);
      if (words.size() >= 2) {
        if (const auto sent = number(words[1], 10)) bytes[*current] = *sent;
      }
      current.reset();
    }
  }
  return bytes;
}

std::optional<ClassBytes> read_class_bytes(const std::string& iface) {
  if (!internal::is_iface_name(iface)) return ClassBytes{};
  return run_counters({TC_BIN, "-s", "class", "show", "dev", iface}, "", iface, false);
}

std::optional<ClassBytes> read_class_bytes(const std::vector<std::string>& ifaces) {
  std::string input;
  std::vector<std::string> names;
  for (const std::string& iface : ifaces) {
    if (!internal::is_iface_name(iface)) continue;
    input += "class show dev " + iface + "\n";
    names.push_back(iface);
  }
  if (names.empty()) return ClassBytes{};
  return run_counters({TC_BIN, "-s", "-force", "-batch", "-"}, input, text::join(names, ", "),
                      true);
}

}  // namespace taluvex::tc
