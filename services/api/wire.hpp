// The RouterOS API framing: length-prefixed words, sentences ended by an empty word, and the
// split of a request sentence into command, attributes, queries, tag and property list.
// Pure functions over a byte source, so the same code reads a board's socket and a test's
// socketpair. Nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace taluvex::api {

using Sentence = std::vector<std::string>;
using Reply = std::vector<Sentence>;
using Attrs = std::map<std::string, std::string>;

// Bounds on what a peer may declare; the firmware's own words are a few dozen bytes.
inline constexpr std::size_t MAX_WORD_BYTES = std::size_t{64} * 1024;
inline constexpr std::size_t MAX_SENTENCE_WORDS = 1024;
inline constexpr std::size_t MAX_SENTENCE_BYTES = std::size_t{64} * 1024;

// The peer closed the stream, or sent a control byte (a prefix beginning F1..FF): the
// connection ends without a reply.
class Disconnect : public std::runtime_error {
 public:
  Disconnect() : std::runtime_error("disconnect") {}
};

// The peer declared a word or a sentence past the bounds above: the connection ends without
// a reply, like a control byte, but the reason is worth a warning.
class Oversize : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the reader takes its bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes into buf; 0 when the peer closed. Time-outs and socket errors throw.
  virtual std::size_t receive(char* buf, std::size_t n) = 0;
};

// The shortest prefix for a word of n bytes.
std::string encode_length(std::uint64_t n);

// Exactly n bytes, asking each receive only for what is still owed, so that the reader never
// takes bytes of the next sentence. Disconnect when the peer closes first.
std::string recv_exact(ByteSource& src, std::size_t n);
// Reads all five prefix forms; Disconnect on a control byte.
std::uint32_t read_length(ByteSource& src);
// One word, decoded as UTF-8 with replacement. Oversize past MAX_WORD_BYTES, checked on the
// declared length before anything is received.
std::string read_word(ByteSource& src);
// Words up to the empty word that ends the sentence (not included); empty for a lone 00.
std::vector<std::string> read_sentence(ByteSource& src);

// One buffer: each word's prefix and bytes, then 00. Sent with one send-all by the caller.
std::string encode_sentence(const Sentence& words);

// UTF-8 with every maximal invalid subsequence replaced by one U+FFFD (ED A0 80 gives three,
// F0 9F 98 at the end gives one).
std::string decode_utf8_replacing(std::string_view bytes);

struct Request {
  std::string command;  // the first word as sent, never parsed
  Attrs attrs;
  Attrs queries;
  std::string tag;  // empty: untagged
  std::vector<std::string> proplist;
};

Request parse_request(const std::vector<std::string>& words);

}  // namespace taluvex::api
