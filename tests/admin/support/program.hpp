// The admin run as a program in the sandbox, as on the box: the LAN eth1 10.0.10.1/24 with
// two clients, 10.0.10.50 and 10.0.10.51, in the network namespace "lan"; the installed tree a
// real git repository on a tmpfs over /opt; NetworkManager and systemd faked. The clients talk
// to it over HTTP, request by request as raw text, so that a test sends what a hostile device
// would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../common/web/raw_http.hpp"
#include "admin/frame/about.hpp"
#include "admin/frame/audit.hpp"
#include "admin/frame/sessions.hpp"
#include "built.hpp"
#include "coin/daemon_process.hpp"
#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/base/json.hpp"
#include "common/base/text.hpp"
#include "support.hpp"

namespace taluvex::admin::testing {

using taluvex::coin::testing::DaemonProcess;
using taluvex::coin::testing::eventually;
using namespace std::chrono_literals;

inline const std::string ADMIN_BIN = taluvex::testing::built("taluvex_admin");
inline constexpr const char* BOX = "10.0.10.1";
inline constexpr int PORT = 8080;
inline constexpr const char* CLIENT = "10.0.10.50";
inline constexpr const char* OTHER_CLIENT = "10.0.10.51";

inline void make_network() {
  static bool made = false;
  if (made) return;
  taluvex::testing::link_namespace("eth1", "10.0.10.1/24", "lan",
                                   {std::string(CLIENT) + "/24", std::string(OTHER_CLIENT) + "/24"},
                                   "default", BOX);
  made = true;
}

struct Answer {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;

  // Every value of the header, in order (ASCII case-insensitive name).
  std::vector<std::string> headers(const std::string& name) const {
    std::vector<std::string> out;
    const std::string wanted = text::lower(name) + ":";
    for (const std::string& line : text::split(head, '\n')) {
      if (text::lower(line).starts_with(wanted)) {
        out.emplace_back(text::strip(std::string_view(line).substr(wanted.size())));
      }
    }
    return out;
  }
  std::string header(const std::string& name) const {
    const std::vector<std::string> all = headers(name);
    return all.empty() ? "" : all.front();
  }
  std::string location() const { return header("Location"); }
  nlohmann::json json() const { return nlohmann::json::parse(body); }
  // "taluvex_admin_session=<id>" from the answer's Set-Cookie, "" without one.
  std::string session_cookie() const {
    const std::string value = header("Set-Cookie");
    return value.starts_with(std::string(SESSION_COOKIE) + "=") ? value.substr(0, value.find(';'))
                                                                : "";
  }
};

// The Chromium scripts of tests/browser (playwright-core driving Debian's chromium), run with
// Node in the LAN client's namespace against the admin behind the box's interface.
inline bool browser_packages_installed() {
  return std::filesystem::exists(taluvex::testing::in_source("tests/browser") / "node_modules" /
                                 "playwright-core");
}
inline constexpr const char* BROWSER_PACKAGES_MISSING =
    "run scripts/deps: it installs the browser tests' packages";

// The screenshots a script takes are kept as the running test's artefacts, in
// test-artefacts/<suite>.<test>/ beside the test program.
inline std::filesystem::path artefacts_dir() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "test-artefacts" /
         (std::string(test->test_suite_name()) + "." + test->name());
}

inline command::Result run_browser_script(const std::string& script,
                                          const std::vector<std::string>& args,
                                          std::chrono::seconds limit = std::chrono::seconds(120)) {
  std::vector<std::string> argv{
      "ip",  "netns", "exec",
      "lan", "node",  (taluvex::testing::in_source("tests/browser") / script).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return command::run(argv, {.timeout = limit, .input = {}},
                      {{"TALUVEX_ARTEFACTS", artefacts_dir().string()}});
}

// One request (its whole text) from a client address of the LAN, on a connection of its own,
// waiting up to limit for the answer.
inline Answer ask(const std::string& request, const std::string& from = CLIENT,
                  bool head_only = false, std::chrono::milliseconds limit = 30s) {
  Answer answer;
  taluvex::testing::in_namespace("lan", [&] {
    try {
      web::testing::RawConnection connection(PORT, from, BOX);
      if (!connection.send(request)) return;
      const std::optional<web::testing::Reply> reply = connection.read_reply(head_only, limit);
      if (!reply) return;
      answer.status = reply->status;
      answer.head = reply->head;
      answer.body = reply->body;
    } catch (const std::exception&) {
      // not listening: no answer
    }
  });
  return answer;
}

// Header lines, each ending in \r\n.
inline std::string with_cookie(const std::string& cookie) {
  return cookie.empty() ? "" : "Cookie: " + cookie + "\r\n";
}

inline std::string get(const std::string& target, const std::string& more = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 10.0.10.1:8080\r\nConnection: close\r\n" + more +
         "\r\n";
}

inline std::string post(const std::string& target, const std::string& form = "",
                        const std::string& more = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: 10.0.10.1:8080\r\nConnection: close\r\n" +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(form.size()) + "\r\n" + more + "\r\n" + form;
}

// The audit rows, oldest first, as "action|details_json|ip".
inline std::vector<std::string> audit_rows() {
  std::vector<std::string> out;
  SQLite::Database conn = db::open_db(true);
  SQLite::Statement q(conn,
                      "SELECT action || '|' || COALESCE(details_json, '') || '|' || "
                      "COALESCE(ip, '') FROM audit_log ORDER BY id");
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

// Whatever board facts the machine has out of sight, as on a board that gives none.
inline std::list<taluvex::testing::ScopedMount> hide_board() {
  std::list<taluvex::testing::ScopedMount> hidden;
  for (const char* dir : {"/sys/class/dmi/id", "/sys/firmware/devicetree"}) {
    if (std::filesystem::exists(dir)) hidden.emplace_back("tmpfs", dir, "tmpfs", 0, "size=64k");
  }
  return hidden;
}

// A fresh database, the installed tree committed on a tmpfs over /opt, and the admin on
// 10.0.10.1:8080.
class AdminProgram : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds STARTUP_LIMIT{300};

  void SetUp() override {
    ASSERT_TRUE(taluvex::testing::in_sandbox());
    make_network();
    taluvex::testing::fresh_db();
    taluvex::testing::put_config("lan_iface", "eth1");
    install_tree();
  }

  // The wait is the admin's own: it says when it listens, or it ends. The limit stands only for
  // a program that does neither, and is far past any start on a busy machine.
  void start(const std::map<std::string, std::string>& env = {}) {
    admin_ = std::make_unique<DaemonProcess>(ADMIN_BIN, env);
    ASSERT_TRUE(admin_->wait_for("taluvex-admin listening on", STARTUP_LIMIT))
        << "the admin did not say it listens before it ended or " << STARTUP_LIMIT.count()
        << " s passed\n"
        << admin_->output();
    const Answer css = ask(get("/static/admin.css"), CLIENT, false, STARTUP_LIMIT);
    ASSERT_EQ(css.status, 200) << "the listening admin did not serve /static/admin.css\n"
                               << css.head << "\n"
                               << admin_->output();
  }

  // The installed tree, its one commit's subject "Release 1.6.16".
  void install_tree() {
    opt_.emplace("tmpfs", "/opt", "tmpfs", 0, "size=4m");
    const std::string root = about::INSTALL_ROOT;
    std::filesystem::create_directories(root);
    taluvex::testing::write_file(std::filesystem::path(root) / "VERSION", "1.6.16\n");
    taluvex::testing::run_ok({"git", "-C", root, "init", "-q"});
    taluvex::testing::run_ok({"git", "-C", root, "add", "VERSION"});
    taluvex::testing::run_ok({"git", "-C", root, "-c", "user.name=Taluvex", "-c",
                              "user.email=build@taluvex.test", "commit", "-q", "-m",
                              "Release 1.6.16"});
  }

  // The wizard finished and an owner password stored (its stored form).
  static void set_up_box(const std::string& hashed) {
    taluvex::testing::put_config("wizard_completed", "1");
    taluvex::testing::put_config("owner_password_hash", hashed);
  }

  // The session cookie of a sign-in from the client; fails the test without one.
  static std::string sign_in(const std::string& form, const std::string& from = CLIENT) {
    const Answer answer = ask(post("/login", form), from);
    EXPECT_EQ(answer.location(), "/dashboard") << answer.head;
    return answer.session_cookie();
  }

  long resident_kb() const {
    const std::string status =
        taluvex::testing::read_file("/proc/" + std::to_string(admin_->pid()) + "/status");
    const std::size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
  }

  taluvex::testing::FakeCommands fake_;
  std::optional<taluvex::testing::ScopedMount> opt_;
  std::unique_ptr<DaemonProcess> admin_;
};

}  // namespace taluvex::admin::testing
