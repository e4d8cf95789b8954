/*
 * Runs nft as a child process and reads the authorized set from its JSON listing. run_nft returns
 * the output or throws; read_authorized_macs passes that output to parse_listing, which walks the
 * listed items down to single elements. A failed read stays distinct from an empty set until
 * list_authorized_macs merges the two.
 */
#include "common/firewall/nft.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/base/command.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"

namespace taluvex::nft {

namespace {

using nlohmann::json;

std::shared_ptr<spdlog::logger> logger() { return log::get("taluvex-nft"); }

// Standard error is tried first, then standard output; a stream holding only white space counts as
// empty.
std::string failure_message(const command::Result& r) {
  for (const std::string* stream : {&r.err, &r.out}) {
    const std::string_view message = text::strip(*stream);
    if (!message.empty()) return std::string(message);
  }
  return "";
}

std::optional<std::int64_t> seconds_field(const json& elem, const char* key) {
  const auto it = elem.find(key);
  if (it == elem.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// An element with a time-out is an object under "elem"; a bare element is the MAC text.
std::optional<AuthorizedMac> parse_element(const json& entry) {
  if (entry.is_string()) return AuthorizedMac{entry.get<std::string>(), {}, {}};
  if (!entry.is_object()) return std::nullopt;
  const auto inner = entry.find("elem");
  if (inner == entry.end() || !inner->is_object()) return std::nullopt;
  const auto val = inner->find("val");
  if (val == inner->end() || !val->is_string()) return std::nullopt;
  // {"elem": {"val": "aa:bb:cc:dd:ee:ff", "timeout": 30, "expires": 12}} gives that MAC with
  // timeout_s 30 and expires_s 12; a missing time stays nullopt.
  return AuthorizedMac{val->get<std::string>(), seconds_field(*inner, "timeout"),
                       seconds_field(*inner, "expires")};
}

void append_set_elements(const json& item, std::vector<AuthorizedMac>& out) {
  if (!item.is_object()) return;
  const auto set = item.find("set");
  // The null default makes a set without a name compare unequal to SET_NAME, so it is skipped and
  // nothing is thrown.
  if (set == item.end() || !set->is_object() || set->value("name", json()) != SET_NAME) return;
  const auto elems = set->find("elem");
  if (elems == set->end() || !elems->is_array()) return;
  for (const json& entry : *elems) {
    if (auto mac = parse_element(entry)) out.push_back(std::move(*mac));
  }
}

std::optional<std::vector<AuthorizedMac>> parse_listing(const std::string& output) {
  const json doc = json::parse(output, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  std::vector<AuthorizedMac> macs;
  const auto items = doc.find("nftables");
  // A JSON object without an "nftables" array counts as an empty set; only text that is not a JSON
  // object is a failed read.
  if (items == doc.end() || !items->is_array()) return macs;
  for (const json& item : *items) append_set_elements(item, macs);
  return macs;
}

}  // namespace

std::string run_nft(const std::vector<std::string>& args) {
  std::vector<std::string> argv{NFT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  logger()->debug("nft: {}", text::join(argv, " "));
  const command::Result r = command::run(argv, {.timeout = NFT_TIMEOUT, .input = {}});
  if (r.ok()) return r.out;
  if (r.timed_out) throw NftError("nft timed out");
  if (r.not_found) {
    // not_found alone does not prove that nft is missing, so the file is looked up. If it exists,
    // a plain runtime_error is thrown, which handlers of NftError, such as the one in
    // read_authorized_macs, let through.
    std::error_code ec;
    if (!std::filesystem::exists(NFT_BIN, ec)) throw NftError(std::string(NFT_BIN) + " not found");
    throw std::runtime_error(r.error);
  }
  throw NftError("nft failed: " + failure_message(r));
}

std::optional<std::vector<AuthorizedMac>> read_authorized_macs() {
  std::string output;
  try {
    output = run_nft({"--json", "list", "set", TABLE_FAMILY, TABLE_NAME, SET_NAME});
  } catch (const NftError&) {
    return std::nullopt;
  }
  return parse_listing(output);
}

std::vector<AuthorizedMac> list_authorized_macs() {
  return read_authorized_macs().value_or(std::vector<AuthorizedMac>{});
}

}  // namespace taluvex::nft
