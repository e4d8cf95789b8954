// The admin's door, tried from the LAN without a password: a page of another site reaching it
// under a rebound name, uploads from clients that may not upload, and slow request heads that
// would hold every place the admin has.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "admin/frame/password.hpp"
#include "program.hpp"

namespace {

using namespace taluvex::admin::testing;
using taluvex::web::testing::RawConnection;

constexpr const char* SAME_SITE = "Origin: http://10.0.10.1:8080\r\n";

std::string request_with_host(const std::string& method, const std::string& target,
                              const std::string& host, const std::string& more,
                              const std::string& form = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host +
                     "\r\nConnection: close\r\n" + more;
  if (method == "POST") {
    text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(form.size()) + "\r\n";
  }
  return text + "\r\n" + form;
}

// n more addresses of the client namespace's link, 10.0.10.100 on (those a test before added
// are kept).
std::vector<std::string> client_addresses(int n) {
  std::vector<std::string> addresses;
  for (int i = 0; i < n; ++i) {
    addresses.push_back("10.0.10." + std::to_string(100 + i));
    taluvex::testing::run_ok({"ip", "-n", "lan", "addr", "replace", addresses.back() + "/24",
                              "dev", "lan0"});
  }
  return addresses;
}

bool password_stored() { return taluvex::testing::config_rows().contains("owner_password_hash"); }

std::string host_name() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  gethostname(name.data(), name.size() - 1);
  return name.data();
}

// A fresh box set up by a page whose name was rebound to the box: its Host and Origin agree,
// and both are the attacker's.
TEST_F(AdminProgram, AnswersOnlyUnderItsOwnNames) {
  start();
  const std::string setup = "password=attacker1&password_confirm=attacker1";
  const Answer rebound =
      ask(request_with_host("POST", "/wizard/welcome/setup", "rebind.example:8080",
                            "Origin: http://rebind.example:8080\r\n", setup));
  EXPECT_EQ(rebound.status, 421) << rebound.head;
  EXPECT_FALSE(password_stored());

  for (const char* host : {"rebind.example", "10.0.10.1.rebind.example:8080", "10.0.10.2:8080",
                           "[::2]:8080", ""}) {
    EXPECT_EQ(ask(request_with_host("GET", "/login", host, "")).status, 421) << host;
    EXPECT_EQ(ask(request_with_host("GET", "/static/admin.css", host, "")).status, 421) << host;
  }
  for (const std::string& host : {std::string("10.0.10.1:8080"), std::string("10.0.10.1"),
                                  std::string("LOCALHOST:8080"), std::string("127.0.0.1"),
                                  host_name() + ":8080"}) {
    EXPECT_EQ(ask(request_with_host("GET", "/static/admin.css", host, "")).status, 200) << host;
  }
  // HTTP/1.0 without a Host: no browser sends that, so no page can.
  EXPECT_EQ(ask("GET /static/admin.css HTTP/1.0\r\n\r\n").status, 200);

  const Answer own = ask(request_with_host("POST", "/wizard/welcome/setup", "10.0.10.1:8080",
                                           SAME_SITE, setup));
  EXPECT_EQ(own.location(), "/wizard/hostname") << own.head;
  EXPECT_TRUE(password_stored());
}

// A multipart upload to the profile import whose body is announced at 3 MiB, with only its
// first part sent, and the answer read before any more of it.
std::optional<Answer> answer_before_body(const std::string& more, const std::string& text_part) {
  const std::string start =
      "--B0und\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n" + text_part +
      "\r\n--B0und\r\nContent-Disposition: form-data; name=\"profile\"; filename=\"p.json\"\r\n"
      "Content-Type: application/json\r\n\r\n" + std::string(1024, 'x');
  const std::string head =
      "POST /customization/import HTTP/1.1\r\nHost: 10.0.10.1:8080\r\nConnection: close\r\n" +
      more + "Content-Type: multipart/form-data; boundary=B0und\r\nContent-Length: " +
      std::to_string(3 * 1024 * 1024) + "\r\n\r\n";
  std::optional<Answer> answer;
  taluvex::testing::in_namespace("lan", [&] {
    RawConnection connection(PORT, CLIENT, BOX);
    if (!connection.send(head + start)) return;
    const std::optional<taluvex::web::testing::Reply> reply = connection.read_reply(false, 20s);
    if (!reply) return;
    answer.emplace();
    answer->status = reply->status;
    answer->head = reply->head;
    answer->body = reply->body;
  });
  return answer;
}

// Who may not upload is answered from the request's head, and nothing of the body is read;
// who may, sends text parts of a few KiB at most.
TEST_F(AdminProgram, RefusesAnUploadFromItsHead) {
  set_up_box(taluvex::admin::password::hash_password("owner pass"));
  start();
  const std::string cookie = sign_in("password=owner+pass");

  const std::optional<Answer> unsigned_in = answer_before_body(SAME_SITE, "x");
  ASSERT_TRUE(unsigned_in) << "no answer before the body";
  EXPECT_EQ(unsigned_in->location(), "/login");

  const std::optional<Answer> cross_site =
      answer_before_body("Origin: http://evil.example\r\n" + with_cookie(cookie), "x");
  ASSERT_TRUE(cross_site) << "no answer before the body";
  EXPECT_EQ(cross_site->status, 403);
  EXPECT_EQ(cross_site->json()["error"], "cross_site");

  const std::optional<Answer> long_text =
      answer_before_body(SAME_SITE + with_cookie(cookie), std::string(8 * 1024, 't'));
  ASSERT_TRUE(long_text) << "no answer to a long text part";
  EXPECT_EQ(long_text->status, 413);
}

// A page served over https at the admin's own address and port is another site: its post
// does not end the operator's session.
TEST_F(AdminProgram, RefusesAPostFromAnHttpsPageOfItsOwnAddress) {
  set_up_box(taluvex::admin::password::hash_password("owner pass"));
  start();
  const std::string cookie = sign_in("password=owner+pass");
  const Answer logout = ask(request_with_host(
      "POST", "/logout", "10.0.10.1:8080", "Origin: https://10.0.10.1:8080\r\n" + with_cookie(cookie)));
  EXPECT_EQ(logout.status, 403) << logout.head;
  EXPECT_EQ(logout.json()["error"], "cross_site");
  EXPECT_EQ(ask(get("/about", with_cookie(cookie))).status, 200) << "the session was ended";
}

// 256 connections from 16 addresses, each in the middle of its request (its head, or the body
// of the sign-in form, a byte at a time), hold every place the admin has; the operator's
// requests from another address are answered all the same.
TEST_F(AdminProgram, SlowHeadsAndBodiesDoNotLockTheOperatorOut) {
  set_up_box(taluvex::admin::password::hash_password("owner pass"));
  start();
  const std::string cookie = sign_in("password=owner+pass");
  // Sixteen addresses for each kind of hold, so that the places of one kind's connections,
  // given back as the server sees them close, are not wanted by the next.
  const std::vector<std::string> addresses = client_addresses(32);
  const std::vector<std::pair<const char*, std::string>> holds = {
      {"head", "GET /about HTTP/1.1\r\nHost: 10.0.10.1"},
      {"body", std::string("POST /login HTTP/1.1\r\nHost: 10.0.10.1:8080\r\n") + SAME_SITE +
                   "Content-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: 9000\r\n\r\npassword="},
  };
  for (std::size_t k = 0; k < holds.size(); ++k) {
    const auto& [kind, start_of_request] = holds[k];
    std::vector<std::unique_ptr<RawConnection>> slow;
    // A byte to every held connection, well inside the idle time-out; a closed one is let be.
    const auto trickle = [&] {
      for (const auto& connection : slow) (void)connection->send("x");
    };
    taluvex::testing::in_namespace("lan", [&] {
      for (std::size_t a = k * 16; a < (k + 1) * 16; ++a) {
        for (int i = 0; i < 16; ++i) {
          slow.push_back(std::make_unique<RawConnection>(PORT, addresses[a], BOX));
          ASSERT_TRUE(slow.back()->send(start_of_request)) << kind;
        }
      }
    });
    ASSERT_EQ(slow.size(), 256U);
    ASSERT_TRUE(taluvex::coin::testing::eventually(
        [] { return taluvex::web::testing::requests_all_read(PORT); }))
        << "the server left some of what the " << kind << "s sent unread";
    for (int i = 0; i < 26; ++i) {
      trickle();
      EXPECT_EQ(ask(get("/about", with_cookie(cookie))).status, 200) << kind << " request " << i;
    }
  }
}

// 340 connections from 85 addresses, each with 300 requests for the login page sent at once
// and its answers read 512 bytes at a time four times a second (2 KB/s), hold every place the
// admin has and would hold them for minutes; the operator's requests from another address are
// answered all the same.
TEST_F(AdminProgram, SlowReadersDoNotLockTheOperatorOut) {
  set_up_box(taluvex::admin::password::hash_password("owner pass"));
  start();
  const std::string cookie = sign_in("password=owner+pass");
  const std::vector<std::string> addresses = client_addresses(85);
  std::string pipelined;
  for (int i = 0; i < 300; ++i) pipelined += "GET /login HTTP/1.1\r\nHost: 10.0.10.1:8080\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> slow;
  taluvex::testing::in_namespace("lan", [&] {
    for (const std::string& address : addresses) {
      for (int i = 0; i < 4; ++i) {
        slow.push_back(std::make_unique<RawConnection>(PORT, address, BOX, 4096));
        // Those over the admin's places are closed at once.
        (void)slow.back()->send(pipelined);
      }
    }
  });
  std::atomic<bool> read_any{false};
  // Readers the server has answered or closed: all of them once it has sent into every place.
  std::atomic<std::size_t> settled{0};
  std::jthread reader([&](const std::stop_token& stop) {
    std::vector<bool> done(slow.size(), false);
    while (!stop.stop_requested()) {
      for (std::size_t i = 0; i < slow.size(); ++i) {
        const std::optional<std::size_t> got = slow[i]->read_at_most(512);
        if (got.value_or(0) > 0) read_any = true;
        if (!done[i] && got.value_or(1) > 0) {
          done[i] = true;
          ++settled;
        }
      }
      std::this_thread::sleep_for(250ms);
    }
  });
  const auto settling = std::chrono::steady_clock::now() + 30s;
  while (settled < slow.size() && std::chrono::steady_clock::now() < settling) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(settled.load(), slow.size()) << "some slow readers were neither answered nor closed";
  ASSERT_TRUE(read_any) << "no slow reader was answered";
  // The server sees them not reading only at its later looks, which nothing a client sees
  // shows but a new connection given a place: the first request is asked until it is, with a
  // bound of its own however long a busy machine took to settle them.
  const auto until = std::chrono::steady_clock::now() + 30s;
  Answer first = ask(get("/about", with_cookie(cookie)));
  while (first.status != 200 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    first = ask(get("/about", with_cookie(cookie)));
  }
  ASSERT_EQ(first.status, 200) << "the operator was never given a place";
  for (int i = 0; i < 26; ++i) {
    EXPECT_EQ(ask(get("/about", with_cookie(cookie))).status, 200) << "request " << i;
  }
}

// 340 connections from 85 addresses, each with 300 requests for a script sent at once and its
// answers read 4 KB at a time four times a second (16 KB/s, above the rate the server asks of
// a reader), hold every place the admin has: none of them may be displaced. The operator's
// requests from another address are answered all the same, from the first on: signed in, and
// from the browser that signed in before without a session.
TEST_F(AdminProgram, ReadersHoldingEveryPlaceDoNotKeepTheOperatorOut) {
  set_up_box(taluvex::admin::password::hash_password("owner pass"));
  start();
  const Answer signed_in = ask(post("/login", "password=owner+pass"));
  const std::string cookie = signed_in.session_cookie();
  ASSERT_FALSE(cookie.empty()) << signed_in.head;
  std::string mark;
  for (const std::string& set : signed_in.headers("Set-Cookie")) {
    if (set.starts_with("taluvex_admin_device=")) mark = set.substr(0, set.find(';'));
  }
  ASSERT_FALSE(mark.empty()) << signed_in.head;
  const std::vector<std::string> addresses = client_addresses(85);
  std::string pipelined;
  for (int i = 0; i < 300; ++i) {
    pipelined += "GET /static/dashboard.js HTTP/1.1\r\nHost: 10.0.10.1:8080\r\n\r\n";
  }
  std::vector<std::unique_ptr<RawConnection>> readers;
  taluvex::testing::in_namespace("lan", [&] {
    for (const std::string& address : addresses) {
      for (int i = 0; i < 4; ++i) {
        readers.push_back(std::make_unique<RawConnection>(PORT, address, BOX, 4096));
        // Those over the admin's places are closed at once.
        (void)readers.back()->send(pipelined);
      }
    }
  });
  // Readers the server has answered or closed: all of them once it has sent into every place.
  std::atomic<std::size_t> settled{0};
  std::atomic<std::size_t> answered{0};
  std::jthread reading([&](const std::stop_token& stop) {
    std::vector<bool> done(readers.size(), false);
    while (!stop.stop_requested()) {
      for (std::size_t i = 0; i < readers.size(); ++i) {
        const std::optional<std::size_t> got = readers[i]->read_at_most(4096);
        if (!done[i] && got.value_or(1) > 0) {
          done[i] = true;
          ++settled;
          if (got) ++answered;
        }
      }
      std::this_thread::sleep_for(250ms);
    }
  });
  ASSERT_TRUE(taluvex::coin::testing::eventually([&] { return settled == readers.size(); }))
      << "some readers were neither answered nor closed";
  ASSERT_GE(answered.load(), 256U) << "the readers did not take every place";
  EXPECT_EQ(ask(get("/login", with_cookie(mark))).status, 200) << "the known browser";
  for (int i = 0; i < 26; ++i) {
    EXPECT_EQ(ask(get("/about", with_cookie(cookie))).status, 200) << "request " << i;
  }
}

}  // namespace
