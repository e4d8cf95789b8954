/*
 * Decides whether the update's apt source is signed, builds the apt command lines that read it
 * alone, and finds which package of a version is offered or at hand. check_sources() parses the
 * source file into entries and stops at the first enabled one that does not hold up. offered()
 * runs apt-cache with the options and environment built here and takes a digest out of its answer,
 * which package_on_hand() then compares with a downloaded file. Nothing is kept in memory between
 * calls.
 */
#include "common/base/package_update.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <system_error>

#include "common/base/files.hpp"
#include "common/base/sha256.hpp"
#include "common/base/text.hpp"

namespace taluvex::package_update {

namespace {

// The cast matters: std::isalnum is undefined for a negative char, which a byte above 0x7f can be.
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool upstream_char(char c) { return is_alnum(c) || c == '.' || c == '+' || c == '~' || c == '-'; }

// One repository entry: a stanza of a .sources file or a line of a .list file.
struct Entry {
  std::vector<std::string> uris;
  std::vector<std::string> signed_by;
  bool lowers_checks = false;  // Trusted, Allow-Insecure, Allow-Weak, Allow-Downgrade-To-Insecure
  // An entry without an Enabled field is active.
  bool enabled = true;
};

bool is_false(std::string_view value) {
  static constexpr std::string_view NO[] = {"no", "false", "without", "off", "disable", "0"};
  const std::string v = text::lower(text::strip(value));
  return std::find(std::begin(NO), std::end(NO), v) != std::end(NO);
}

// apt reads these options as booleans; anything but a plain "no" is taken as a yes here, so
// that an odd spelling can never switch a check off behind our back.
bool lowers(std::string_view option, std::string_view value) {
  static constexpr std::string_view LOWERING[] = {"trusted", "allow-insecure", "allow-weak",
                                                  "allow-downgrade-to-insecure"};
  const std::string name = text::lower(option);
  return std::find(std::begin(LOWERING), std::end(LOWERING), name) != std::end(LOWERING) &&
         !is_false(value);
}

// The deb822 stanzas of a .sources file: fields (names in lower case) with their values,
// continuation lines joined with line breaks, comments dropped.
std::vector<Entry> parse_sources(std::string_view content) {
  std::vector<Entry> entries;
  std::vector<std::pair<std::string, std::string>> fields;
  // Turns the fields gathered so far into one entry; several blank lines in a row add none. A
  // repeated field replaces the earlier value, but lowers_checks is only ever set, so a later
  // "Trusted: no" does not clear an earlier "Trusted: yes".
  auto finish = [&] {
    if (fields.empty()) return;
    Entry e;
    for (const auto& [name, value] : fields) {
      if (name == "uris") {
        e.uris = text::split_space(value);
      } else if (name == "signed-by") {
        e.signed_by = text::split_commas_and_space(value);
      } else if (name == "enabled") {
        e.enabled = !is_false(value);
      } else if (lowers(name, value)) {
        e.lowers_checks = true;
      }
    }
    entries.push_back(std::move(e));
    fields.clear();
  };
  for (const std::string& raw : text::split(content, '\n')) {
    const std::string_view line = text::rstrip(raw);
    // Skipped without finish(), so a comment in the middle of a stanza does not split it.
    if (line.starts_with('#')) continue;
    if (line.empty()) {
      finish();
      continue;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
      fields.back().second += "\n" + std::string(text::strip(line));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields.emplace_back(text::lower(text::strip(line.substr(0, colon))),
                        std::string(text::strip(line.substr(colon + 1))));
  }
  // The last stanza need not be followed by a blank line.
  finish();
  return entries;
}

bool keyring_usable(const std::string& item) {
  if (!item.starts_with('/')) return false;  // a fingerprint or an embedded key: no keyring
  std::error_code ec;
  // On failure file_size() gives the largest value, not 0, so the size test alone would pass; !ec
  // catches that.
  return std::filesystem::is_regular_file(item, ec) && std::filesystem::file_size(item, ec) > 0 &&
         !ec;
}

bool verified(const Entry& e) {
  // The emptiness test is needed because all_of is true for an empty list. A key embedded in
  // Signed-By arrives here as separate words, and its first one, being no absolute path, fails the
  // entry.
  return !e.lowers_checks && !e.signed_by.empty() &&
         std::all_of(e.signed_by.begin(), e.signed_by.end(), keyring_usable);
}

std::string host_of(std::string_view uri) {
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = uri.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  if (rest.starts_with('[')) return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

std::optional<std::string> read_text(const std::filesystem::path& p) {
  try {
    return files::read_all(p);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace

bool is_debian_version(std::string_view version) {
  std::string_view v = version;
  if (const std::size_t colon = v.find(':'); colon != std::string_view::npos) {
    const std::string_view epoch = v.substr(0, colon);
    // all_of passes an empty range, so ":2.0" needs the test of its own. With "1:2.0-1" the epoch
    // is "1" and "2.0-1" goes on; a second colon would fail upstream_char().
    if (epoch.empty() || !std::all_of(epoch.begin(), epoch.end(), is_digit)) return false;
    v = v.substr(colon + 1);
  }
  // The leading digit also keeps a version from looking like an option on a command line.
  if (v.empty() || !is_digit(v.front()) || !std::all_of(v.begin(), v.end(), upstream_char)) {
    return false;
  }
  const std::size_t dash = v.rfind('-');
  // "1.0-" has its last dash at 3 and a size of 4, so 4 < 4 refuses it; "1.0-1" passes.
  return dash == std::string_view::npos || dash + 1 < v.size();
}

std::string archive_version(std::string_view version) {
  std::string out;
  for (char c : version) {
    if (c == ':') {
      out += "%3a";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> apt_options() {
  const std::string state = APT_STATE_DIR;
  return {"-o", std::string("Dir::Etc::SourceList=") + SOURCES_PATH,
          "-o", "Dir::Etc::SourceParts=" + state + "/sources.list.d",
          "-o", "Dir::State::Lists=" + state + "/lists",
          // apt's caches would be built from these lists for everyone: none is kept.
          "-o", "Dir::Cache::pkgcache=",
          "-o", "Dir::Cache::srcpkgcache=",
          "-o", "APT::Get::AllowUnauthenticated=false",
          "-o", "Acquire::AllowInsecureRepositories=false",
          "-o", "Acquire::AllowWeakRepositories=false",
          "-o", "Acquire::AllowDowngradeToInsecureRepositories=false"};
}

std::vector<std::string> apt_command(const std::string& program, std::vector<std::string> args) {
  std::vector<std::string> argv{program};
  for (std::string& option : apt_options()) argv.push_back(std::move(option));
  argv.insert(argv.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  return argv;
}

bool prepare_apt_state(std::string& error) {
  const std::filesystem::path state(APT_STATE_DIR);
  std::error_code ec;
  std::filesystem::create_directories(state / "lists" / "partial", ec);
  // Not tried after a failure, so that ec still holds the first reason for the message below.
  if (!ec) std::filesystem::create_directories(state / "sources.list.d", ec);
  if (ec) {
    error = "cannot make " + state.string() + ": " + ec.message();
    return false;
  }
  // Whatever lands in the stand-in for sources.list.d is never read.
  for (const auto& item : std::filesystem::directory_iterator(state / "sources.list.d", ec)) {
    std::filesystem::remove_all(item.path(), ec);
  }
  return true;
}

command::Environment apt_environment() {
  // LC_ALL=C keeps apt's messages untranslated: offered() searches them for an English phrase.
  return {{"DEBIAN_FRONTEND", "noninteractive"}, {"LC_ALL", "C"}};
}

SourceCheck check_sources() {
  SourceCheck check;
  const std::filesystem::path own(SOURCES_PATH);
  std::error_code ec;
  if (!std::filesystem::exists(own, ec)) return check;
  // From here on each early return reports not_signed; only the end of the function raises the
  // verdict to trusted.
  check.verdict = SourceCheck::Verdict::not_signed;
  const std::optional<std::string> own_text = read_text(own);
  if (!own_text) return check;
  std::string domain;
  bool any = false;
  for (const Entry& e : parse_sources(*own_text)) {
    if (!e.enabled) continue;
    // One enabled entry that fails is enough to refuse the whole file, as apt would read that
    // entry along with the good ones.
    if (!verified(e) || e.uris.empty()) return check;
    any = true;
    if (domain.empty()) domain = host_of(e.uris.front());
  }
  // A file whose entries are all disabled ends here, still not_signed.
  if (!any || domain.empty()) return check;
  check.verdict = SourceCheck::Verdict::trusted;
  check.domain = domain;
  return check;
}

std::optional<std::filesystem::path> package_file(const std::filesystem::path& dir,
                                                  std::string_view version) {
  // The closing "_" ends the version: without it a search for 1.0 would also find the file of
  // 1.0.1. What follows it, the architecture, is left open.
  const std::string prefix = std::string(PACKAGE_NAME) + "_" + archive_version(version) + "_";
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  // With ec a directory that cannot be opened gives an empty loop, and so no package, instead of
  // an exception.
  for (const auto& item : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = item.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".deb") && item.is_regular_file(ec)) {
      found.push_back(item.path());
    }
  }
  if (found.empty()) return std::nullopt;
  // Directory order is unspecified; sorting makes the choice the same on each call when several
  // files match.
  std::sort(found.begin(), found.end());
  return found.front();
}

Offer offered(std::string_view version) {
  Offer offer;
  const command::Result r =
      command::run(apt_command("apt-cache", {"show", PACKAGE_NAME}),
                   {.timeout = std::chrono::seconds(15), .input = {}}, apt_environment());
  if (!r.ok()) {
    // The one answer of a failing run that is an answer: apt knows no such package.
    if (r.exit_code == 100 && !r.timed_out && !r.not_found &&
        r.err.find("Unable to locate package") != std::string::npos) {
      // read with an empty sha256 means "known not to be offered", unlike the failure below, where
      // read stays false and error says why.
      offer.read = true;
      return offer;
    }
    offer.error = r.message();
    return offer;
  }
  offer.read = true;
  // One stanza per version; those only in dpkg's status name no file.
  std::string found_version, filename, digest;
  // A stanza is judged only at a blank line, so the added line break makes sure that the last one
  // is followed by one.
  const std::vector<std::string> lines = text::split(r.out + "\n", '\n');
  for (const std::string& line : lines) {
    if (text::strip(line).empty()) {
      // 64 is the length of a SHA-256 digest in hex. A stanza that lacks the file name or the
      // digest is passed over, and a later one of the same version may still match.
      if (found_version == version && !filename.empty() && digest.size() == 64) {
        offer.sha256 = text::lower(digest);
        break;
      }
      // Cleared for each stanza, or a version could be paired with the digest of the one before
      // it.
      found_version.clear();
      filename.clear();
      digest.clear();
      continue;
    }
    const std::size_t colon = line.find(':');
    // Indented lines continue a field such as the description, and their text must not be taken
    // for a field of its own.
    if (colon == std::string::npos || line.starts_with(' ')) continue;
    const std::string_view name = std::string_view(line).substr(0, colon);
    const std::string value(text::strip(std::string_view(line).substr(colon + 1)));
    if (name == "Version") found_version = value;
    if (name == "Filename") filename = value;
    if (name == "SHA256") digest = value;
  }
  return offer;
}

std::optional<std::filesystem::path> package_on_hand(std::string_view version,
                                                     const Offer& offer) {
  // Needs nothing from offer, so a kept package is found even when apt-cache gave no answer.
  if (auto kept = package_file(STATE_DIR, version)) return kept;
  // Without a digest from the index there is nothing to hold a downloaded file against, so none is
  // returned.
  if (offer.sha256.empty()) return std::nullopt;
  std::optional<std::filesystem::path> cached = package_file(APT_ARCHIVES, version);
  if (!cached) return std::nullopt;
  const std::optional<std::string> content = read_text(*cached);
  // Compared as plain text, which is why offered() lower-cases the digest. A file that cannot be
  // read counts as no match.
  if (!content || sha256::hex(*content) != offer.sha256) return std::nullopt;
  return cached;
}

}  // namespace taluvex::package_update
