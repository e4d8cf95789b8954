// The update check: what it makes of apt's output, and the check itself with real apt against
// a signed repository served in the sandbox, in-process and through the admin's form post.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/system/updates.hpp"
#include "admin/system/updates_seams.hpp"
#include "common/base/command.hpp"
#include "common/base/package_update.hpp"
#include "in_process.hpp"
#include "updates_program.hpp"

namespace fs = std::filesystem;
namespace updates = taluvex::admin::updates;
using namespace std::chrono_literals;
using taluvex::admin::testing::Answer;
using taluvex::admin::testing::ask;
using taluvex::admin::testing::audit_rows;
using taluvex::admin::testing::InProcessAdmin;
using taluvex::admin::testing::OTHER_CLIENT;
using taluvex::admin::testing::post;
using taluvex::admin::testing::SAME_SITE;
using taluvex::admin::testing::UpdatesProgram;

namespace {

// Host passed to apt_update_error as the own repository's. With exit 0 a failure line counts only
// when it names this host, so the deb.example.org lines in the table yield no failure.
constexpr const char* DOMAIN = "repo.taluvex.test";

// The exit code picks between two readings. A non-zero exit is a failure in every row, even with
// no output, and a plain failure line is reported as apt wrote it. Exit 0 is a failure only
// through a line about DOMAIN, and then a sentence of our own replaces apt's prefix. Signature
// trouble takes precedence in both, with its own sentence and key.
TEST(AptUpdateOutput, PicksTheLineThatSaysWhatFailedAndItsCause) {
  using updates::AptFailure;
  // Stdout and stderr are kept apart because the search order matters: stdout is read first, so an
  // Err: line there beats an E: line on stderr.
  struct Case {
    const char* name;
    int rc;
    std::string out;
    std::string err;
    // An empty value means the run counts as good, which the table expects only with exit 0.
    std::optional<AptFailure> failure;
  };
  // Two pairs of rows are worth reading together. With exit 0, "Err:3 " is cut from the message
  // while "Err:7 " stays in it, and the two blanks ending the Err:7 line are dropped. With exit
  // 100 and no failure line, the lock message keeps its blanks at both ends.
  const std::vector<Case> cases = {
      {"the first failure line in order, stdout first, prefix kept", 100,
       "Hit:1 http://deb.example.org bookworm InRelease\nErr:1 http://repo.taluvex.test stable "
       "InRelease\n",
       "E: Failed to fetch http://repo.taluvex.test/dists/stable/InRelease\n",
       AptFailure{"Err:1 http://repo.taluvex.test stable InRelease", updates::CHECK_FAILED}},
      {"Failed to fetch before any Err:", 100, "W: Failed to fetch http://a/InRelease  gone\n",
       "Err:2 http://b stable InRelease\n",
       AptFailure{"W: Failed to fetch http://a/InRelease  gone", updates::CHECK_FAILED}},
      {"no failure line: the first line not blank, untrimmed", 100, "\n   \n",
       "  E: Could not get lock /var/lib/apt/lists/lock  \n",
       AptFailure{"  E: Could not get lock /var/lib/apt/lists/lock  ", updates::CHECK_FAILED}},
      {"no output at all", 100, "", "", AptFailure{"apt update rc=100", updates::CHECK_FAILED}},
      {"the reason under an Err: line is the network", 100,
       "Err:1 http://repo.taluvex.test stable InRelease\n  Temporary failure resolving "
       "'repo.taluvex.test'\n",
       "", AptFailure{"Err:1 http://repo.taluvex.test stable InRelease", updates::UNREACHABLE}},
      {"a key that does not match: the signature's line", 100,
       "Err:1 http://repo.taluvex.test stable InRelease\n",
       "W: GPG error: http://repo.taluvex.test stable InRelease: The following signatures "
       "couldn't be verified because the public key is not available: NO_PUBKEY 0123ABCD\n"
       "E: The repository 'http://repo.taluvex.test stable InRelease' is not signed.\n",
       AptFailure{"The update source's signature does not verify: GPG error: "
                  "http://repo.taluvex.test stable InRelease: The following signatures couldn't "
                  "be verified because the public key is not available: NO_PUBKEY 0123ABCD",
                  updates::BAD_SIGNATURE}},
      {"the reason under the index's Err: line, with the index it is about", 100,
       "Err:1 http://repo.taluvex.test stable InRelease\n  The following signatures couldn't be "
       "verified because the public key is not available: NO_PUBKEY 0123ABCD\n",
       "",
       AptFailure{"The update source's signature does not verify: http://repo.taluvex.test "
                  "stable InRelease: The following signatures couldn't be verified because "
                  "the public key is not available: NO_PUBKEY 0123ABCD",
                  updates::BAD_SIGNATURE}},
      {"exit 0, the repository unreachable: one prefix off", 0, "Hit:1 http://deb.example.org\n",
       "W: Failed to fetch http://repo.taluvex.test/dists/stable/InRelease  Could not resolve "
       "'repo.taluvex.test'\n",
       AptFailure{"Could not fetch from the update source: Failed to fetch "
                  "http://repo.taluvex.test/dists/stable/InRelease  Could not resolve "
                  "'repo.taluvex.test'",
                  updates::UNREACHABLE}},
      {"exit 0, Err:3 comes off", 0, "Err:3 http://repo.taluvex.test stable InRelease\n", "",
       AptFailure{"Could not fetch from the update source: http://repo.taluvex.test stable "
                  "InRelease",
                  updates::CHECK_FAILED}},
      {"exit 0, Err:7 stays", 0, "Err:7 http://repo.taluvex.test stable InRelease  \n", "",
       AptFailure{"Could not fetch from the update source: Err:7 http://repo.taluvex.test stable "
                  "InRelease",
                  updates::CHECK_FAILED}},
      {"exit 0, a signature warning is no network failure", 0, "",
       "W: GPG error: http://repo.taluvex.test stable InRelease: The following signatures were "
       "invalid\n",
       AptFailure{"The update source's signature does not verify: GPG error: "
                  "http://repo.taluvex.test stable InRelease: The following signatures were "
                  "invalid",
                  updates::BAD_SIGNATURE}},
      {"exit 0, other repositories' failures ignored", 0,
       "Err:1 http://deb.example.org bookworm InRelease\n",
       "W: Failed to fetch http://deb.example.org/dists/bookworm/InRelease\n", std::nullopt},
      {"exit 0, the repository named in a plain line", 0,
       "Get:1 http://repo.taluvex.test stable InRelease [1 kB]\n", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<AptFailure> got = updates::apt_update_error(c.rc, c.out, c.err, DOMAIN);
    // Has to be fatal: the lines below dereference both optionals, which is valid only once they
    // are known to agree on holding a value.
    ASSERT_EQ(got.has_value(), c.failure.has_value()) << c.name;
    // Both are empty here, so there is nothing further to compare.
    if (!got) continue;
    EXPECT_EQ(got->error, c.failure->error) << c.name;
    // The key is judged apart from the text. Two rows expect the same "Err:1 ..." text, yet one
    // gets CHECK_FAILED and the other UNREACHABLE, because the indented line beneath says that
    // resolving the name failed.
    EXPECT_EQ(got->key, c.failure->key) << c.name;
  }
}

TEST(AptCachePolicy, CandidateIsTheValueOfTheFirstCandidateLine) {
  // The later "Candidate: 1.0" is there to be passed over; a search that kept the last match would
  // return 1.0.
  EXPECT_EQ(updates::policy_candidate("taluvex:\n  Installed: (none)\n  Candidate: 99.0.0\n"
                                      "  Version table:\n Candidate: 1.0\n"),
            "99.0.0");
  // apt's "(none)" comes back literally, not as an empty string. Empty is kept for output without
  // a Candidate line, so a caller has to handle both.
  EXPECT_EQ(updates::policy_candidate("taluvex:\n  Installed: (none)\n  Candidate: (none)\n"),
            "(none)");
  EXPECT_EQ(updates::policy_candidate("N: Unable to locate package taluvex\n"), "");
}

// The check in-process: real apt, the served repository.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because the next steps reset the database and delete a directory. A fatal
    // failure in SetUp returns at once and gtest skips the test body, so nothing is wiped outside
    // the sandbox.
    ASSERT_TRUE(taluvex::testing::in_sandbox());
    taluvex::testing::fresh_db();
    // A package kept here by an earlier run would count as a way back and change what the check
    // offers.
    fs::remove_all(taluvex::package_update::STATE_DIR);
  }
  void TearDown() override {
    repo_.reset();
    dpkg_.reset();
  }
  void serve(const std::vector<std::string>& versions) {
    dpkg_.emplace();
    repo_.emplace(*dpkg_, versions);
  }
  // The repository's address as apt's lines name it.
  std::string site() const {
    std::string uri = repo_->uri();
    // Drops the last character whatever it is, so this relies on uri() ending in exactly one
    // character that apt's lines leave out.
    uri.pop_back();
    return uri;
  }

  // The declaration order matters as well: members are destroyed in reverse, so repo_ goes before
  // the dpkg_ it was built on.
  std::optional<taluvex::testing::DpkgStandIn> dpkg_;
  std::optional<taluvex::testing::AptRepo> repo_;
};

TEST_F(UpdateCheck, FindsTheNewerSignedReleaseAndStoresTheFourRows) {
  // 1.6.16 is the running version. Serving it next to 99.0.0 gives the check a package to go back
  // to; without it the newer release would be found but not offered.
  serve({"1.6.16", "99.0.0"});
  const updates::UpdateStatus status = updates::ota_check_updates();
  EXPECT_EQ(status.result, "update_available") << status.error;
  EXPECT_EQ(status.available_version, "99.0.0");
  EXPECT_EQ(status.error, "");
  auto rows = taluvex::testing::config_rows();
  EXPECT_EQ(rows["ota_result"], "update_available");
  EXPECT_EQ(rows["ota_available_version"], "99.0.0");
  EXPECT_EQ(rows["ota_error"], "");
  EXPECT_EQ(rows["ota_last_check_at"], std::to_string(status.last_check_at));
  // The row comparison above would also hold if both sides were 0, so this rules out a time that
  // was never set.
  EXPECT_GT(status.last_check_at, 0);
  // Reads the rows back through the loader, so that saving and loading are shown to agree on the
  // format.
  const updates::UpdateStatus loaded = updates::ota_load_status();
  EXPECT_EQ(loaded.result, "update_available");
  EXPECT_EQ(loaded.available_version, "99.0.0");
  EXPECT_EQ(loaded.last_check_at, status.last_check_at);
}

TEST_F(UpdateCheck, TheRunningReleaseIsUpToDate) {
  serve({"1.5.0", "1.6.16"});
  // Plants the result of an earlier check. The empty version expected below then proves that the
  // new check overwrote 99.0.0, not merely that nothing was ever stored.
  updates::ota_save_status({1, "update_available", "99.0.0", ""});
  const updates::UpdateStatus status = updates::ota_check_updates();
  EXPECT_EQ(status.result, "up_to_date") << status.error;
  EXPECT_EQ(status.available_version, "");
  EXPECT_EQ(updates::ota_load_status().available_version, "");
}

TEST_F(UpdateCheck, ASourceAptCouldTrustUncheckedRunsNoCommand) {
  serve({"1.6.16", "99.0.0"});
  const std::string sources = taluvex::package_update::SOURCES_PATH;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    // The path the message must name. It is the sources file in all three cases, even where the
    // keyring is what was changed.
    std::string file;
  };
  const std::vector<Case> cases = {
      {"Trusted: yes", [&] { repo_->write_source("Trusted: yes\n"); }, sources},
      {"no Signed-By",
       [&] {
         taluvex::testing::write_file(
             sources, "Types: deb\nURIs: " + repo_->uri() + "\nSuites: stable\nComponents: main\n");
       },
       sources},
      {"an empty keyring",
       [&] { taluvex::testing::write_file(taluvex::testing::AptRepo::KEYRING, ""); },
       sources},  // last: the keyring stays empty
  };
  for (const Case& c : cases) {
    c.arrange();
    const updates::UpdateStatus status = updates::ota_check_updates();
    EXPECT_EQ(status.result, "error") << c.name;
    EXPECT_EQ(status.error, "The update source " + c.file +
                                " names no signing key that is on this box (Signed-By), or turns "
                                "a signature check off.")
        << c.name;
    EXPECT_EQ(status.error_key, updates::SOURCE_UNSIGNED) << c.name;
    EXPECT_EQ(taluvex::testing::config_rows()["ota_error"], status.error) << c.name;
  }
  // The counter has run since serve(), so zero covers all the checks in the loop: each was refused
  // before apt could contact the repository.
  EXPECT_EQ(repo_->requests(), 0U);

  // A missing source file is told apart from an unsigned one by its own message and key.
  fs::remove(sources);
  const updates::UpdateStatus missing = updates::ota_check_updates();
  EXPECT_EQ(missing.result, "error");
  EXPECT_EQ(missing.error, "No update source is set up: " + sources + " does not exist.");
  EXPECT_EQ(missing.error_key, updates::NO_SOURCE);
  EXPECT_EQ(repo_->requests(), 0U);
}

// Another source offering a newer package, unsigned and trusted by apt's configuration, under
// the repository's host and as localhost: only the own source's version is offered.
TEST_F(UpdateCheck, OnlyTheOwnSourceOffersTheUpdate) {
  serve({"1.6.16", "99.0.0"});
  const std::string evil = repo_->serve_unsigned("evil", {"100.0.0"});
  std::string as_localhost = evil;
  as_localhost.replace(as_localhost.find("127.0.0.1"), 9, "localhost");
  // One entry goes into sources.list.d and the other into sources.list, so both places apt reads
  // by default are covered. This one shares the own repository's host, so telling sources apart by
  // host alone would let 100.0.0 through.
  taluvex::testing::write_file("/etc/apt/sources.list.d/evil.list",
                               "deb [trusted=yes] " + evil + " stable main\n");
  taluvex::testing::write_file("/etc/apt/sources.list",
                               "deb [trusted=yes] " + as_localhost + " stable main\n");
  // The apt the box is configured with would offer it.
  ASSERT_TRUE(taluvex::command::run({"apt-get", "update"}, {.timeout = 60s, .input = {}}).ok());
  const auto policy =
      taluvex::command::run({"apt-cache", "policy", "taluvex"}, {.timeout = 30s, .input = {}});
  // Proves the bait works. Without this, a rival source that apt could not read would also lead to
  // 99.0.0 below, and the test would pass without testing anything.
  ASSERT_NE(policy.out.find("Candidate: 100.0.0"), std::string::npos) << policy.out;

  const updates::UpdateStatus status = updates::ota_check_updates();
  EXPECT_EQ(status.result, "update_available") << status.error;
  EXPECT_EQ(status.available_version, "99.0.0");
}

// The installer refuses an install it has no way back from: the check does not offer it, and
// says why, until a package of the running version is kept.
TEST_F(UpdateCheck, AnUpdateWithoutAWayBackIsNotOffered) {
  // Leaves out 1.6.16, so neither the source nor the freshly emptied state directory holds a
  // package of the running version.
  serve({"99.0.0"});
  const updates::UpdateStatus status = updates::ota_check_updates();
  EXPECT_EQ(status.result, "error");
  // The version appears only in the error text. The field stays empty, so nothing that reads it
  // can take 99.0.0 as installable.
  EXPECT_EQ(status.available_version, "");
  EXPECT_EQ(status.error,
            "99.0.0 is available but not offered: no package of the running 1.6.16 to go back "
            "to if its install fails (none kept in /var/lib/taluvex/ota, none in apt's cache or "
            "the update source). Copy the running version's .deb into /var/lib/taluvex/ota, then "
            "check again.");

  fs::create_directories(taluvex::package_update::STATE_DIR);
  // The content is just the word "kept", not a real package, and the check still accepts it as the
  // way back.
  taluvex::testing::write_file(
      fs::path(taluvex::package_update::STATE_DIR) / "taluvex_1.6.16_all.deb", "kept");
  EXPECT_EQ(updates::ota_check_updates().result, "update_available");
  fs::remove_all(taluvex::package_update::STATE_DIR);
}

TEST_F(UpdateCheck, AnIndexSignedByAnotherKeyIsAnError) {
  serve({"1.6.16", "99.0.0"});
  repo_->install_other_key();
  const updates::UpdateStatus status = updates::ota_check_updates();
  EXPECT_EQ(status.result, "error");
  EXPECT_EQ(status.available_version, "");
  // Only the address is looked for, because the rest of the message is apt's wording.
  EXPECT_NE(status.error.find(site()), std::string::npos) << status.error;
  EXPECT_EQ(status.error_key, updates::BAD_SIGNATURE) << status.error;
  EXPECT_EQ(taluvex::testing::config_rows()["ota_error"], status.error);
}

// apt keeps the lists of the last good update and exits 0: the warning about the repository
// decides, not the old candidate.
TEST_F(UpdateCheck, AReSignedIndexAfterAGoodCheckIsNotAnUpdate) {
  serve({"1.6.16", "99.0.0"});
  // Must succeed first: it leaves apt with good lists naming 99.0.0, the old candidate that the
  // second check must not report.
  ASSERT_EQ(updates::ota_check_updates().result, "update_available");
  repo_->resign_with_other_key();
  const updates::UpdateStatus status = updates::ota_check_updates();
  EXPECT_EQ(status.result, "error");
  EXPECT_EQ(status.available_version, "");
  EXPECT_TRUE(status.error.starts_with("The update source's signature does not verify: "))
      << status.error;
  EXPECT_EQ(status.error_key, updates::BAD_SIGNATURE);
  EXPECT_NE(status.error.find("127.0.0.1"), std::string::npos) << status.error;
}

// The repository is held silent, so apt's refresh ends at its limit whatever the machine's
// speed: a limit of two seconds spares the test the shipped minute.
TEST_F(UpdateCheck, ARepositoryThatNeverAnswersTimesOut) {
  serve({"1.6.16", "99.0.0"});
  repo_->silence();
  // Overrides only the refresh limit, and only while this object lives. The "2 s" in the message
  // expected below follows from this value, so change them together.
  const updates::ScopedSeams short_limit{{.list_refresh_timeout = 2s}};
  const updates::UpdateStatus status = updates::ota_check_updates();
  EXPECT_EQ(status.result, "error");
  EXPECT_EQ(status.error, "The update source did not answer within 2 s.");
  EXPECT_EQ(status.error_key, updates::UNREACHABLE);
}

// ---- Through the admin ----

TEST_F(UpdatesProgram, CheckAnswersItsOutcomeAndAuditsFirst) {
  serve({"1.6.16", "99.0.0"});
  start_admin();
  const Answer found = check();
  EXPECT_EQ(found.status, 303) << found.head;
  EXPECT_EQ(found.location(), "/system?flash=ota_update_available");
  EXPECT_EQ(state("result"), "update_available");
  // The row reads action, an empty field, then the client's address.
  EXPECT_EQ(audit_rows().back(), "system.ota.check||10.0.10.50");
  EXPECT_TRUE(admin_->wait_for("admin requested ota check from 10.0.10.50"));

  repo_->install_other_key();
  // A bad signature gets an error code of its own in the redirect, where a good check gets a flash
  // code.
  EXPECT_EQ(check().location(), "/system?error=ota_signature");
  EXPECT_EQ(state("result"), "error");

  // Without a session nothing runs.
  const std::size_t requests = repo_->requests();
  const Answer stranger = ask(post("/system/check-updates", "", SAME_SITE));
  EXPECT_EQ(stranger.status, 302);
  EXPECT_EQ(stranger.location(), "/login");
  EXPECT_EQ(repo_->requests(), requests);
}

// A check waits on the repository without the admin's gate: the audit row is already written,
// other pages answer, and a second check joins the first instead of running apt again. The rows
// and handlers run in-process, so that the second is seen joining before the first may end.
TEST_F(UpdatesProgram, ASlowCheckHoldsNothingElseUpAndIsShared) {
  serve({"1.6.16", "99.0.0"});
  InProcessAdmin admin;
  const std::string cookie = admin.session();
  const std::string other = admin.session();
  // Runs on other threads and holds admin by reference, so admin is declared before the futures
  // that wait for those threads. A missing Location becomes an empty string, which fails the
  // comparison instead of throwing.
  const auto check_from = [&admin](const std::string& session, const std::string& from) {
    return admin.post("/system/check-updates", "", session, from).header("Location").value_or("");
  };
  repo_->hold();
  std::promise<void> joining;
  // set_value throws when called a second time, so this hook allows for exactly one joining check.
  const updates::ScopedSeams seen{{.joining_running_check = [&joining] { joining.set_value(); }}};
  std::future<std::string> first;
  std::future<std::string> second;
  // After the checks, so that a test that fails lets them end before it waits for them.
  const std::shared_ptr<void> let_go(nullptr, [this](void*) { repo_->release(); });
  first = std::async(std::launch::async, check_from, cookie, taluvex::admin::testing::CLIENT);
  // A request at the repository shows that the first check is really under way, so what follows is
  // observed during it.
  ASSERT_TRUE(taluvex::coin::testing::eventually([&] { return repo_->requests() > 0; }));
  EXPECT_EQ(audit_rows().back(), "system.ota.check||10.0.10.50");

  EXPECT_EQ(admin.get("/about", other, OTHER_CLIENT).status, 200);
  // Answered while the check still waited on the repository.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

  second = std::async(std::launch::async, check_from, other, OTHER_CLIENT);
  // Releasing before the second check has joined could let the first finish, and the second would
  // then start apt afresh and break the count of one index request.
  ASSERT_EQ(joining.get_future().wait_for(90s), std::future_status::ready)
      << "the second check did not join the first";
  repo_->release();
  EXPECT_EQ(first.get(), "/system?flash=ota_update_available");
  EXPECT_EQ(second.get(), "/system?flash=ota_update_available");
  EXPECT_EQ(repo_->index_requests(), 1U);
  const std::vector<std::string> rows = audit_rows();
  // Sharing the run does not share the audit: each of the two posts leaves its own row, though the
  // index was fetched once.
  EXPECT_EQ(
      std::count_if(rows.begin(), rows.end(),
                    [](const std::string& row) { return row.starts_with("system.ota.check|"); }),
      2);
}

}  // namespace
