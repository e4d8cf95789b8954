// The framing over a socketpair: prefixes both ways at every boundary, the control bytes,
// a peer closing mid-prefix, the bounds on declared sizes, UTF-8 replacement, and the split
// of request words.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "api/connection.hpp"
#include "api/wire.hpp"

namespace api = taluvex::api;
using namespace std::chrono_literals;

namespace {

// Takes integers so that zero bytes and values above 0x7F can be listed; a string built from a
// plain literal would end at the first zero.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// One end for the test to write, the other read by the service's own socket reader.
class Pair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    // The counter starts at 0 and is not written to, so no stop is signalled during a test.
    stop_fd_ = eventfd(0, 0);
    io_.emplace(fds_[1], stop_fd_, std::chrono::steady_clock::now());
    io_->set_authed(true);
  }
  void TearDown() override {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
    close(stop_fd_);
  }
  // Sends from the test's own thread before anything reads, so the data must fit the socket
  // buffer. Larger sentences need a writer thread, as in SentenceBoundsAtTheEdge.
  void feed(const std::string& b) {
    ASSERT_EQ(send(fds_[0], b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
  }
  // Closes the sending direction only: the reader still gets the bytes already queued and then the
  // end of the stream.
  void hang_up() { shutdown(fds_[0], SHUT_WR); }
  // Drains what the service side has written so far; MSG_DONTWAIT ends the loop on an empty socket
  // instead of blocking.
  std::string pending() {
    std::string out;
    char buf[256];
    ssize_t n = 0;
    while ((n = recv(fds_[0], buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, n);
    return out;
  }
  api::SocketIo& io() { return *io_; }

  int fds_[2] = {-1, -1};
  int stop_fd_ = -1;
  // Optional because the reader can only be built in SetUp, once the descriptors exist.
  std::optional<api::SocketIo> io_;
};

}  // namespace

// The high bits of the first byte tell how many bytes follow, and the rest is the number, high
// byte first. The form grows at 2^7, 2^14, 2^21 and 2^28: 200 is 0xC8, too big for 7 bits, so it
// becomes 0x80 0xC8.
TEST(Wire, LengthPrefixesAtEveryBoundary) {
  const struct {
    std::uint64_t n;
    std::string prefix;
  } cases[] = {
      {0, bytes({0x00})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x80})},
      {200, bytes({0x80, 0xC8})},
      {0x3FFF, bytes({0xBF, 0xFF})},
      {0x4000, bytes({0xC0, 0x40, 0x00})},
      {(1u << 21) - 1, bytes({0xDF, 0xFF, 0xFF})},
      {1u << 21, bytes({0xE0, 0x20, 0x00, 0x00})},
      {(1u << 28) - 1, bytes({0xEF, 0xFF, 0xFF, 0xFF})},
      {1u << 28, bytes({0xF0, 0x10, 0x00, 0x00, 0x00})},
      {0xFFFFFFFFu, bytes({0xF0, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& c : cases) EXPECT_EQ(api::encode_length(c.n), c.prefix) << c.n;
}

TEST_F(Pair, ReadsAllFivePrefixFormsLongerThanNeededToo) {
  const struct {
    std::string prefix;
    std::uint32_t n;
  } cases[] = {
      {bytes({0x00}), 0},
      {bytes({0x7F}), 127},
      {bytes({0x80, 0x05}), 5},
      {bytes({0x80, 0x80}), 128},
      {bytes({0xBF, 0xFF}), 0x3FFF},
      {bytes({0xC0, 0x40, 0x00}), 0x4000},
      {bytes({0xDF, 0xFF, 0xFF}), (1u << 21) - 1},
      {bytes({0xE0, 0x20, 0x00, 0x00}), 1u << 21},
      {bytes({0xEF, 0xFF, 0xFF, 0xFF}), (1u << 28) - 1},
      {bytes({0xF0, 0x00, 0x00, 0x00, 0x05}), 5},
      {bytes({0xF0, 0xFF, 0xFF, 0xFF, 0xFF}), 0xFFFFFFFFu},
  };
  // The cases share one stream, so a prefix read a byte short or long would also upset those after
  // it.
  for (const auto& c : cases) {
    feed(c.prefix);
    EXPECT_EQ(api::read_length(io()), c.n);
  }
  // The reader took exactly each prefix: a following sentence is intact.
  feed(bytes({0x05}) + "!done" + bytes({0x00}));
  EXPECT_EQ(api::read_sentence(io()), (std::vector<std::string>{"!done"}));
}

TEST_F(Pair, ControlBytesAndAPeerGoneMidPrefixDisconnect) {
  for (int b = 0xF1; b <= 0xFF; ++b) {
    feed(bytes({b}));
    EXPECT_THROW(api::read_length(io()), api::Disconnect) << b;
  }
  // 0xC0 announces two more bytes that never come. The hang-up has to be last, since nothing can
  // be fed after it.
  feed(bytes({0xC0}));
  hang_up();
  EXPECT_THROW(api::read_sentence(io()), api::Disconnect);
}

TEST_F(Pair, SentencesWordsAndTheEmptySentence) {
  // A lone terminator is returned as a sentence without words; it is not skipped.
  feed(bytes({0x00}));
  EXPECT_TRUE(api::read_sentence(io()).empty());
  const std::string long_word(300, 'x');
  feed(bytes({0x06}) + "/login" + api::encode_length(300) + long_word + bytes({0x00}));
  EXPECT_EQ(api::read_sentence(io()), (std::vector<std::string>{"/login", long_word}));
}

TEST_F(Pair, DeclaredSizesPastTheBoundsAreRefusedBeforeReading) {
  // 1 MiB declared and never sent: refused on the prefix alone.
  feed(api::encode_length(1 << 20));
  EXPECT_THROW(api::read_sentence(io()), api::Oversize);
  pending();

  std::string many;
  // One word past the limit of 1024. The words hold only 1025 bytes together, so it is their
  // number that is refused, not their size.
  for (int i = 0; i < 1025; ++i) many += bytes({0x01}) + "a";
  feed(many + bytes({0x00}));
  EXPECT_THROW(api::read_sentence(io()), api::Oversize);
}

TEST(Wire, SentenceBoundsAtTheEdge) {
  // Drives the reader from a thread, since these sentences outgrow a socket buffer.
  const auto read_all = [](const std::string& data) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    const int stop_fd = eventfd(0, 0);
    // The send may block until the reader makes room. MSG_NOSIGNAL turns a write to a closed peer,
    // as after an oversize sentence, into an error instead of a SIGPIPE that would end the
    // process.
    std::thread writer([&] { send(fds[0], data.data(), data.size(), MSG_NOSIGNAL); });
    api::SocketIo io(fds[1], stop_fd, std::chrono::steady_clock::now());
    io.set_authed(true);
    std::string outcome;
    try {
      outcome = std::to_string(api::read_sentence(io).size()) + " words";
    } catch (const api::Oversize&) {
      outcome = "oversize";
    }
    // Closed before the join: a reader that gave up early leaves the writer blocked in send, and
    // only the close frees it. Joining first could hang.
    close(fds[1]);
    writer.join();
    close(fds[0]);
    close(stop_fd);
    return outcome;
  };
  const std::string half(32 * 1024, 'a');
  const std::string word_at_limit(api::MAX_WORD_BYTES, 'a');
  // The terminator is built as a string of one zero character, because appending the literal "\0"
  // would add nothing.
  auto sentence = [](const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += api::encode_length(w.size()) + w;
    return out + std::string(1, '\0');
  };
  std::vector<std::string> words_1024(1024, "a");
  EXPECT_EQ(read_all(sentence(words_1024)), "1024 words");
  EXPECT_EQ(read_all(sentence({word_at_limit})), "1 words");
  EXPECT_EQ(read_all(sentence({word_at_limit + "a"})), "oversize");
  // Two halves make exactly 65536 bytes, the most a sentence may hold; the next case goes over
  // with a single byte more.
  EXPECT_EQ(read_all(sentence({half, half})), "2 words");
  EXPECT_EQ(read_all(sentence({half, half, "a"})), "oversize");
  EXPECT_EQ(read_all(sentence({std::string(35 * 1024, 'a'), std::string(35 * 1024, 'b')})),
            "oversize");
}

TEST(Wire, SentencesAreWrittenAsOneBuffer) {
  EXPECT_EQ(api::encode_sentence({"!done"}), bytes({0x05, 0x21, 0x64, 0x6F, 0x6E, 0x65, 0x00}));
  EXPECT_EQ(api::encode_sentence({}), bytes({0x00}));
  const std::string word(200, 'w');
  EXPECT_EQ(api::encode_sentence({"!re", word}),
            bytes({0x03}) + "!re" + bytes({0x80, 0xC8}) + word + bytes({0x00}));
}

// A cut-off sequence that was valid so far is replaced as a whole: F0 9F 98 gives one mark. Where
// the second byte is already not allowed, each byte gets its own: ED A0 would begin a surrogate
// and F4 90 lies past U+10FFFF. A byte that merely follows, such as 0x28 or 0x41, is kept.
TEST(Wire, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {bytes({0xC3, 0x28}), fffd + "("},
      {bytes({0xE2, 0x82, 0x41}), fffd + "A"},
      {bytes({0x61, 0xF0, 0x9F, 0x98}), "a" + fffd},
      {bytes({0xED, 0xA0, 0x80}), fffd + fffd + fffd},
      {bytes({0xC0, 0x80}), fffd + fffd},
      {bytes({0xF4, 0x90, 0x80, 0x80}), fffd + fffd + fffd + fffd},
      {bytes({0xFF}), fffd},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::decode_utf8_replacing(c.in), c.out) << c.in;
}

// The declared length counts the bytes as sent: two here, though the decoded word has four.
TEST_F(Pair, WordsAreDecodedWithReplacement) {
  feed(bytes({0x02, 0xC3, 0x28, 0x00}));
  EXPECT_EQ(api::read_sentence(io()), (std::vector<std::string>{"\xEF\xBF\xBD("}));
}

// The value starts after the first equals sign that follows the key, so it may hold more of them.
// A key without one gets an empty value, but .tag without one is ignored, as are words of no known
// form. Empty entries in the property list are dropped.
TEST(Wire, ParseRequest) {
  const api::Request r = api::parse_request({"/ip/hotspot/user/print", "=comment=a=b", "=name", "=",
                                             "", "=.proplist=.id,,name,", "?name=ABC", "?disabled",
                                             ".tag=7", ".tag", "tag=7", "other"});
  EXPECT_EQ(r.command, "/ip/hotspot/user/print");
  EXPECT_EQ(r.attrs, (api::Attrs{{"comment", "a=b"}, {"name", ""}, {"", ""}}));
  EXPECT_EQ(r.proplist, (std::vector<std::string>{".id", "name"}));
  EXPECT_EQ(r.queries, (api::Attrs{{"name", "ABC"}, {"disabled", ""}}));
  EXPECT_EQ(r.tag, "7");

  const api::Request later = api::parse_request(
      {"=name=x", "=name=first", "=name=second", "=.proplist=a", "=.proplist=", ".tag=1", ".tag="});
  EXPECT_EQ(later.command, "=name=x");  // the first word is the command, whatever it looks like
  EXPECT_EQ(later.attrs, (api::Attrs{{"name", "second"}}));
  // A later property list replaces the earlier one, even with nothing, and the tag follows the
  // same rule.
  EXPECT_TRUE(later.proplist.empty());
  EXPECT_EQ(later.tag, "");

  // A request without words gives an empty command rather than an error.
  EXPECT_EQ(api::parse_request({}).command, "");
}
