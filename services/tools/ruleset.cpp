// taluvex-ruleset: renders the box's firewall ruleset from the state database and loads it,
// as the services do after a LAN change (/etc/nftables.conf, then nft -f, the live table's
// run-time state carried over). The box's taluvex-firewall unit runs it at every boot, before
// any interface comes up, and scripts/run before the portal serves: without the table nothing
// can authorize a customer, and nothing holds an unpaid device back. Exit status 0 loaded,
// 1 nothing loaded (the reason on standard error; a file nft refused is never put in place),
// 3 the ruleset last written loaded because the state database could not be read, 4 the
// ruleset last written loaded because none could be rendered from the latest settings (a
// value they hold makes no ruleset), or the one rendered was refused by nft or could not be
// written (the operator's latest settings are then not in effect).
//
// --keep-last: when no ruleset can be rendered (the database unreadable) or put in place, the
// file last written is loaded instead, so that the box still boots firewalled.
// --retry-for SECONDS: a load that fails is tried again until it is in or the time is spent,
// each try with the boot's long limit: a slow board at boot may miss the first.
// --device-id: loads nothing; makes sure the device identifier exists and files the sales kept
// without one under it. The firewall unit runs it first, with the rights to write /etc that
// the services lack, so that no sale waits for an admin page to make the identifier.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "common/base/command.hpp"
#include "common/base/files.hpp"
#include "common/base/log.hpp"
#include "common/base/signals.hpp"
#include "common/config/schema.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "common/records/sale_records.hpp"

namespace {

// The settings the ruleset is rendered from live in the database the coin daemon creates; at
// the first boot this may run before it, and the creation is the same idempotent one.
bool database_ready() {
  try {
    taluvex::schema::init_db();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "taluvex-ruleset: the state database cannot be opened: %s\n", e.what());
    return false;
  }
}

// Only a file of ours: the distribution's own default lets everything through.
bool load_last_written(std::chrono::seconds limit) {
  const char* path = taluvex::nft_ruleset::MANAGED_PATH;
  std::string text;
  try {
    text = taluvex::files::read_all(path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "taluvex-ruleset: cannot read %s: %s\n", path, e.what());
    return false;
  }
  if (text.find("table inet taluvex") == std::string::npos) {
    std::fprintf(stderr, "taluvex-ruleset: %s is not a ruleset of this box\n", path);
    return false;
  }
  const taluvex::nft_ruleset::Result loaded = taluvex::nft_ruleset::load(path, limit);
  if (loaded.ok) return true;
  std::fprintf(stderr, "taluvex-ruleset: the ruleset last written to %s did not load either: %s\n",
               path, loaded.message.c_str());
  return false;
}

enum class Outcome { loaded, kept_last, settings_not_in_effect, none };

// Why the ruleset last written is loaded in place of a new one.
enum class Why {
  database_unopenable,     // the database does not open: only a backup brings it back
  database_unreadable,     // it opens, but a read the ruleset needs failed
  settings_not_rendered,   // a value it holds makes no ruleset
  render_not_put_in_place  // nft refused the rendered file, or it could not be written
};

// The file last written loaded in place of what the database holds, said where the operator
// looks first (systemctl status shows the unit's last lines), and by an exit status the unit
// accepts without calling it a plain success. Restoring a backup throws away every sale made
// since: it is advised only for a database that does not open.
Outcome kept_last(Why why, const std::string& detail, std::chrono::seconds limit) {
  if (!load_last_written(limit)) return Outcome::none;
  const char* path = taluvex::nft_ruleset::MANAGED_PATH;
  switch (why) {
    case Why::database_unopenable:
      std::fprintf(stderr,
                   "taluvex-ruleset: THE STATE DATABASE CANNOT BE READ: loaded the ruleset last "
                   "written to %s in its place; restore the database from a backup (README, "
                   "\"Backing up and restoring the state database\")\n",
                   path);
      return Outcome::kept_last;
    case Why::database_unreadable:
      std::fprintf(stderr,
                   "taluvex-ruleset: THE STATE DATABASE CANNOT BE READ: loaded the ruleset last "
                   "written to %s in its place (%s)\n",
                   path, detail.c_str());
      return Outcome::kept_last;
    case Why::settings_not_rendered:
      std::fprintf(stderr,
                   "taluvex-ruleset: THE LATEST SETTINGS ARE NOT IN EFFECT: no ruleset could be "
                   "rendered from them (%s); loaded the ruleset last written to %s instead\n",
                   detail.c_str(), path);
      return Outcome::settings_not_in_effect;
    case Why::render_not_put_in_place:
      break;
  }
  std::fprintf(stderr,
               "taluvex-ruleset: THE LATEST SETTINGS ARE NOT IN EFFECT: the ruleset rendered "
               "from them was not put in place (%s); loaded the ruleset last written to %s "
               "instead\n",
               detail.c_str(), path);
  return Outcome::settings_not_in_effect;
}

Why why_not_written(taluvex::nft_ruleset::Failure failure) {
  switch (failure) {
    case taluvex::nft_ruleset::Failure::input_unreadable:
      return Why::database_unreadable;
    case taluvex::nft_ruleset::Failure::value_refused:
      return Why::settings_not_rendered;
    case taluvex::nft_ruleset::Failure::not_put_in_place:
    case taluvex::nft_ruleset::Failure::none:
      break;
  }
  return Why::render_not_put_in_place;
}

// The render is written first and loaded after, so that a file nft refused or that could not
// be written (the previous file left in place) is told from a load of the new one that failed.
Outcome load_once(bool keep_last, std::chrono::seconds limit) {
  if (!database_ready()) {
    return keep_last ? kept_last(Why::database_unopenable, "", limit) : Outcome::none;
  }
  const taluvex::nft_ruleset::Result written =
      taluvex::nft_ruleset::write_only(std::nullopt, limit);
  if (!written.ok) {
    std::fprintf(stderr, "taluvex-ruleset: %s\n", written.message.c_str());
    if (!keep_last) return Outcome::none;
    return kept_last(why_not_written(written.failure), written.message, limit);
  }
  // The file in place is the new one: loading "the last written" would only try it again.
  const taluvex::nft_ruleset::Result loaded =
      taluvex::nft_ruleset::load(taluvex::nft_ruleset::MANAGED_PATH, limit);
  if (!loaded.ok) {
    std::fprintf(stderr, "taluvex-ruleset: %s\n", loaded.message.c_str());
    return Outcome::none;
  }
  taluvex::log::get("tools.ruleset")
      ->info("nftables ruleset rewritten and reloaded (sbc_ip={})",
             taluvex::nft_ruleset::ip_for_log(std::nullopt));
  return Outcome::loaded;
}

int make_device_id() {
  try {
    const std::int64_t filed = taluvex::sale_records::file_kept_sales();
    if (filed > 0) {
      std::fprintf(stderr, "taluvex-ruleset: %lld sales kept without a device identifier filed\n",
                   static_cast<long long>(filed));
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "taluvex-ruleset: the device identifier or the sales kept without it: %s\n",
                 e.what());
    return 1;
  }
}

constexpr int EXIT_KEPT_LAST = 3;
constexpr int EXIT_SETTINGS_NOT_IN_EFFECT = 4;
constexpr std::chrono::seconds RETRY_PAUSE{2};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Render the firewall ruleset from the state database and load it"};
  bool keep_last = false;
  int retry_for_s = 0;
  bool device_id = false;
  app.add_flag("--keep-last", keep_last,
               "Load the ruleset file last written when none can be rendered");
  app.add_option("--retry-for", retry_for_s,
                 "Try a failed load again, with the boot's long limit, for up to this many "
                 "seconds")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--device-id", device_id,
               "Only make sure the device identifier exists and file the sales kept without it");
  CLI11_PARSE(app, argc, argv);
  if (!taluvex::log::setup()) return 2;
  if (device_id) return make_device_id();
  taluvex::signals::ignore_sigpipe();
  const bool retrying = retry_for_s > 0;
  const std::chrono::seconds limit = retrying ? taluvex::nft_ruleset::BOOT_NFT_FILE_TIMEOUT
                                              : taluvex::nft_ruleset::NFT_FILE_TIMEOUT;
  const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(retry_for_s);
  for (int attempt = 1;; ++attempt) {
    const Outcome outcome = load_once(keep_last, limit);
    if (outcome == Outcome::loaded) return 0;
    if (outcome == Outcome::kept_last) return EXIT_KEPT_LAST;
    if (outcome == Outcome::settings_not_in_effect) return EXIT_SETTINGS_NOT_IN_EFFECT;
    if (std::chrono::steady_clock::now() + RETRY_PAUSE >= give_up_at) break;
    std::fprintf(stderr, "taluvex-ruleset: try %d loaded nothing; trying again in %lld s\n",
                 attempt, static_cast<long long>(RETRY_PAUSE.count()));
    std::this_thread::sleep_for(RETRY_PAUSE);
  }
  std::fprintf(stderr,
               "taluvex-ruleset: NO FIREWALL RULESET IS LOADED: unpaid devices are not held back "
               "and the portal and admin ports are open to the WAN\n");
  return 1;
}
