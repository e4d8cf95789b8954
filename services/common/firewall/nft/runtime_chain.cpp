/*
 * Keeps clients' elements, each an interface and an address, in the table's sets and maps, and
 * builds the prerouting chains whose rules go with them. Elements are read over netlink but
 * written as nft commands, so what was listed can be out of date by the time a transaction runs.
 * nft applies a transaction whole or not at all; removal and replacement therefore answer a
 * refusal by listing again and trying once more. The lookup's kind decides what an element's value
 * means: a mark in a map, a packet count in a set.
 */
#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <stdexcept>

#include "common/base/text.hpp"
#include "common/firewall/nft/internal.hpp"

namespace taluvex::nft::internal {

namespace {

constexpr std::int64_t MAX_MARK = 4294967295;

const ClientLookup& lookup_named(const char* name) {
  for (const ClientLookup& lookup : CLIENT_LOOKUPS) {
    if (std::string_view(lookup.name) == name) return lookup;
  }
  // A name outside CLIENT_LOOKUPS is a mistake in the calling code. It is thrown as a logic_error,
  // which the handlers for NftError here do not swallow.
  throw std::logic_error(std::string("no client lookup ") + name);
}

bool is_map(const char* lookup) { return std::string_view(lookup_named(lookup).kind) == "map"; }

// A client's key as the kernel keeps it: the interface name in 16 bytes, zero-padded, then
// the address's four bytes.
constexpr std::size_t IFNAME_BYTES = 16;

// Takes only a key of 16 + 4 = 20 bytes; one of another size, or a map's element without a mark,
// gives none. A set's element without a counter counts as 0 packets.
std::optional<ClientElement> client_element(const char* lookup, const KernelSetElement& raw) {
  if (raw.key.size() != IFNAME_BYTES + sizeof(in_addr)) return std::nullopt;
  const auto* name = reinterpret_cast<const char*>(raw.key.data());
  char address[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, raw.key.data() + IFNAME_BYTES, address, sizeof address);
  // strnlen stops at 16 bytes, so a name that fills its field with no closing zero does not run on
  // into the address.
  ClientElement element{lookup, std::string(name, strnlen(name, IFNAME_BYTES)), address, 0};
  if (is_map(lookup)) {
    if (!raw.data) return std::nullopt;
    element.value = *raw.data;
  } else {
    element.value = static_cast<std::int64_t>(raw.packets.value_or(0));
  }
  return element;
}

std::string key_of(const ClientElement& element) {
  return "\"" + element.iface + "\" . " + element.ip;
}

// One command per lookup, all its elements in it: nft parses one list much faster than as
// many commands.
std::string element_commands(const char* verb, const std::vector<ClientElement>& elements,
                             bool with_values) {
  // Keyed by the name's text, not its pointer, so equal names at different addresses share one
  // command. No elements give an empty text, which lets a caller join a delete part and an add
  // part when either has nothing in it.
  std::map<std::string_view, std::vector<std::string>> by_lookup;
  for (const ClientElement& element : elements) {
    std::string key = key_of(element);
    if (with_values && is_map(element.lookup)) key += " : " + std::to_string(element.value);
    by_lookup[element.lookup].push_back(std::move(key));
  }
  std::string commands;
  for (const auto& [lookup, keys] : by_lookup) {
    commands += std::string(verb) + " element " + in_table(lookup) + " { " +
                text::join(keys, ", ") + " }\n";
  }
  return commands;
}

// The addresses whose transaction nft refused (which then deleted none of their elements),
// and the last refusal.
struct Refused {
  std::set<std::string> ips;
  std::string failure;
};

// nft deletes a thousand clients' elements well within its time-out.
constexpr std::size_t CLIENTS_PER_TRANSACTION = 1000;

// Lists each lookup once in full and keeps the wanted addresses, so the number of listings does
// not grow with the number of clients. A lookup that does not exist adds nothing, and an address
// without elements is not in the result.
std::map<std::string, std::vector<ClientElement>> listed_elements(
    const std::set<std::string>& ips, const std::vector<const char*>& lookups) {
  std::map<std::string, std::vector<ClientElement>> found;
  for (const char* lookup : lookups) {
    for (ClientElement& element : list_client_elements(lookup, true)) {
      if (ips.contains(element.ip)) found[element.ip].push_back(std::move(element));
    }
  }
  return found;
}

void log_removed(const ClientElement& element) {
  if (is_map(element.lookup)) {
    logger()->info("unmarked traffic from {} (via {})", element.ip, element.iface);
  }
}

void log_failed(const ClientElement& element, const NftError& e) {
  if (is_map(element.lookup)) {
    logger()->warn("nft delete mark for {} (via {}): {}", element.ip, element.iface, e.what());
  } else {
    logger()->debug("tether counter delete for {} failed: {}", element.ip, e.what());
  }
}

// Deletes what a listing taken now holds for these addresses. A refused batch is noted and the
// next ones still run; an address with no elements is in no batch and so never counts as refused.
Refused remove_in_transactions(const std::set<std::string>& ips,
                               const std::vector<const char*>& lookups) {
  const auto found = listed_elements(ips, lookups);
  Refused refused;
  // Points at the keys of found, which stays unchanged until the function returns.
  std::vector<const std::string*> batch;
  std::vector<ClientElement> deletions;
  const auto flush = [&] {
    if (batch.empty()) return;
    try {
      delete_client_elements(deletions);
      for (const ClientElement& element : deletions) log_removed(element);
    } catch (const NftError& e) {
      for (const std::string* ip : batch) refused.ips.insert(*ip);
      refused.failure = e.what();
    }
    batch.clear();
    deletions.clear();
  };
  for (const auto& [ip, elements] : found) {
    // Checked before an address is taken in, so its elements are never split between two
    // transactions. 2500 addresses go as 1000, 1000 and 500, the last by the flush after the loop.
    if (batch.size() == CLIENTS_PER_TRANSACTION) flush();
    deletions.insert(deletions.end(), elements.begin(), elements.end());
    batch.push_back(&ip);
  }
  flush();
  return refused;
}

}  // namespace

void require_mark(std::int64_t mark) {
  // 0 is what a packet without a mark carries, so it cannot tell a client apart.
  if (mark < 1 || mark > MAX_MARK) {
    throw NftError("mark must be 1..2^32-1, got " + std::to_string(mark));
  }
}

namespace {

std::string lookup_declarations(const std::vector<const char*>& lookups) {
  std::string commands;
  for (const char* name : lookups) {
    const ClientLookup& lookup = lookup_named(name);
    commands += std::string("add ") + lookup.kind + " " + in_table(lookup.name) + " { " +
                lookup.spec + " }\n";
  }
  return commands;
}

std::string rule_commands(const RuntimeChain& chain) {
  std::string commands;
  for (const std::string& rule : chain.rules)
    commands += "add rule " + in_table(chain.name) + " " + rule + "\n";
  return commands;
}

}  // namespace

// add chain on a chain that exists changes nothing; nft words a clash as "file exists". add
// map and add set likewise, for one declared the same.
void reset_runtime_chain(const RuntimeChain& chain, bool empty_lookups) {
  // The chain is added in a run of its own: inside the transaction below, a clash would undo
  // everything else with it, while here it can be let pass.
  try {
    run_nft({"add", "chain", TABLE_FAMILY, TABLE_NAME, chain.name, "{", "type", "filter", "hook",
             "prerouting", "priority", chain.priority, ";", "}"});
  } catch (const NftError& e) {
    if (text::lower(e.what()).find("file exists") == std::string::npos) throw;
  }
  // One transaction flushes the old rules and adds the new, so no packet meets the chain half
  // filled. The lookups are declared first because a rule can only name one that exists. Unless
  // empty_lookups is set, their elements outlive the reset.
  std::string commands = lookup_declarations(chain.lookups);
  commands += "flush chain " + in_table(chain.name) + "\n";
  if (empty_lookups) {
    for (const char* name : chain.lookups) {
      commands += std::string("flush ") + lookup_named(name).kind + " " + in_table(name) + "\n";
    }
  }
  commands += rule_commands(chain);
  run_nft_transaction(commands);
}

// Only builds the text and runs nothing. It has no flush, and add rule appends, so on a chain that
// already holds these rules they would be there twice.
std::string runtime_chain_commands(const RuntimeChain& chain) {
  return lookup_declarations(chain.lookups) + "add chain " + in_table(chain.name) +
         " { type filter hook prerouting priority " + chain.priority + "; }\n" +
         rule_commands(chain);
}

// The elements keep the lookup pointer they are given, so the name must outlive them. With
// absent_is_empty a missing lookup is an empty list; other failures become NftError.
std::vector<ClientElement> list_client_elements(const char* lookup, bool absent_is_empty) {
  std::vector<KernelSetElement> listed;
  try {
    listed = dump_inet_set_elements(TABLE_NAME, lookup);
  } catch (const std::system_error& e) {
    if (absent_is_empty && e.code() == std::errc::no_such_file_or_directory) return {};
    throw NftError("listing " + std::string(lookup) + ": " + e.what());
  }
  std::vector<ClientElement> elements;
  elements.reserve(listed.size());
  for (const KernelSetElement& raw : listed) {
    std::optional<ClientElement> element = client_element(lookup, raw);
    // One unreadable element fails the whole listing, since callers work out from it what to
    // delete and add.
    if (!element) throw NftError("listing " + std::string(lookup) + ": an element of another type");
    elements.push_back(std::move(*element));
  }
  return elements;
}

void add_client_elements(const std::vector<ClientElement>& elements) {
  if (elements.empty()) return;
  run_nft_transaction(element_commands("add", elements, true));
}

void delete_client_elements(const std::vector<ClientElement>& elements) {
  if (elements.empty()) return;
  // Called while the elements are still in the kernel, and before it is known whether nft will
  // accept the deletion.
  if (const auto& hook = seams().before_deleting_elements) hook(elements);
  run_nft_transaction(element_commands("delete", elements, false));
}

// An element that another process deleted after the listing fails its whole transaction: a
// fresh listing no longer holds it.
void remove_client_elements(const std::set<std::string>& ips,
                            const std::vector<const char*>& lookups) {
  if (ips.empty()) return;
  Refused refused = remove_in_transactions(ips, lookups);
  if (refused.ips.empty()) return;
  logger()->debug("client elements: transaction failed, listing again: {}", refused.failure);
  refused = remove_in_transactions(refused.ips, lookups);
  if (refused.ips.empty()) return;
  logger()->warn("client elements of {}: transaction failed again, removing each on its own: {}",
                 text::count_of(refused.ips.size(), "address", "addresses"), refused.failure);
  // By now one bad element may be holding up to a thousand addresses back, so each goes in a
  // transaction of its own. A failure here is logged and not thrown; a listing that fails still
  // throws.
  for (const auto& [ip, elements] : listed_elements(refused.ips, lookups)) {
    for (const ClientElement& element : elements) {
      try {
        delete_client_elements({element});
        log_removed(element);
      } catch (const NftError& e) {
        log_failed(element, e);
      }
    }
  }
}

namespace {

// A map's element and its mark, or a set's element, as a text to look it up by.
std::string identity(const ClientElement& element) {
  std::string id = std::string(element.lookup) + " " + key_of(element);
  if (is_map(element.lookup)) id += " : " + std::to_string(element.value);
  return id;
}

// What one transaction must delete and add for the wanted elements, from a listing taken now.
struct Replacement {
  std::vector<ClientElement> deletions;
  std::vector<ClientElement> additions;
};

// The wanted elements are taken as all that their addresses should have in these lookups: anything
// else listed for those addresses is deleted, and other addresses are left alone. With mark 5
// listed and 7 wanted, the texts differ, so 5 is deleted and 7 added; with 7 listed, neither
// happens.
Replacement replacement_of(const std::vector<ClientElement>& wanted,
                           const std::vector<const char*>& lookups) {
  std::set<std::string> ips;
  std::map<std::string, const ClientElement*> missing;
  for (const ClientElement& element : wanted) {
    ips.insert(element.ip);
    missing.emplace(identity(element), &element);
  }
  Replacement r;
  for (auto& [ip, listed] : listed_elements(ips, lookups)) {
    for (ClientElement& element : listed) {
      // A set's element never counts as kept: it is deleted and added anew, so its packet count
      // starts over.
      const auto kept = is_map(element.lookup) ? missing.find(identity(element)) : missing.end();
      if (kept != missing.end()) {
        missing.erase(kept);
      } else {
        r.deletions.push_back(std::move(element));
      }
    }
  }
  for (const ClientElement& element : wanted) {
    // erase gives 1 the first time and 0 after that, so an element wanted twice is added once, and
    // the additions keep the order of wanted.
    if (missing.erase(identity(element)) != 0) r.additions.push_back(element);
  }
  return r;
}

}  // namespace

// Returns the elements it added, none when all was already in place. A second refusal is thrown; a
// listing that fails is thrown at once, without another try.
std::vector<ClientElement> replace_client_elements(const std::vector<ClientElement>& wanted,
                                                   const std::vector<const char*>& lookups) {
  std::string failure;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Replacement r = replacement_of(wanted, lookups);
    if (r.deletions.empty() && r.additions.empty()) return {};
    try {
      if (!r.deletions.empty()) {
        if (const auto& hook = seams().before_deleting_elements) hook(r.deletions);
      }
      // Deletions come first because a changed mark reuses its key. Being one transaction, it
      // leaves no moment in which the client has no mark.
      run_nft_transaction(element_commands("delete", r.deletions, false) +
                          element_commands("add", r.additions, true));
      for (const ClientElement& element : r.deletions) log_removed(element);
      return r.additions;
    } catch (const NftError& e) {
      failure = e.what();
      if (attempt == 0)
        logger()->debug("client elements: transaction failed, listing again: {}", failure);
    }
  }
  throw NftError(failure);
}

}  // namespace taluvex::nft::internal
