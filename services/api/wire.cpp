/*
 * Reads and writes length-prefixed sentences and sorts a request's words by their first character.
 * On the way in, read_sentence calls read_word until an empty word comes, and read_word takes the
 * length, checks it, receives the bytes and repairs their UTF-8. parse_request then works on the
 * finished words alone. On the way out, encode_sentence puts an encode_length prefix before each
 * word. Errors leave as exceptions, with the stream possibly stopped in mid-sentence.
 */
#include "api/wire.hpp"

#include <fmt/format.h>

#include "common/base/text.hpp"

namespace taluvex::api {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

unsigned char byte_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// Length of the well-formed sequence starting at s[i], or of its longest valid beginning
// (at least 1) when it is broken; valid says which.
std::size_t sequence_at(std::string_view s, std::size_t i, bool& valid) {
  // The lead byte fixes how many bytes must follow and, for some leads, a narrower range for the
  // second byte: E0 and F0 raise its lower bound to refuse overlong forms.
  const unsigned char b0 = byte_at(s, i);
  valid = true;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    // A stray continuation byte, C0, C1 or F5..FF cannot begin a sequence and is consumed alone.
    valid = false;
    return 1;
  }
  std::size_t len = 1;
  for (; len <= need; ++len) {
    if (i + len >= s.size()) break;
    const unsigned char b = byte_at(s, i + len);
    const unsigned char first_lo = len == 1 ? lo : 0x80;
    const unsigned char first_hi = len == 1 ? hi : 0xBF;
    // The byte that breaks the sequence is not counted, so it is examined again as a start: E2 82
    // 41 yields one replacement and then "A".
    if (b < first_lo || b > first_hi) break;
  }
  valid = len == need + 1;
  return len;
}

}  // namespace

std::string encode_length(std::uint64_t n) {
  std::string out;
  auto put = [&out](std::uint64_t b) { out.push_back(static_cast<char>(b & 0xFF)); };
  // The high bits of the first byte tell the prefix's size and the rest is big-endian. 1000 is
  // 0x3E8, which needs two bytes: 0x03 | 0x80 = 83, then E8.
  if (n < 0x80) {
    put(n);
  } else if (n < 0x4000) {
    put((n >> 8) | 0x80);
    put(n);
  } else if (n < 0x200000) {
    put((n >> 16) | 0xC0);
    put(n >> 8);
    put(n);
  } else if (n < 0x10000000) {
    put((n >> 24) | 0xE0);
    put(n >> 16);
    put(n >> 8);
    put(n);
  } else {
    put(0xF0);
    put(n >> 24);
    put(n >> 16);
    put(n >> 8);
    put(n);
  }
  return out;
}

std::string recv_exact(ByteSource& src, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  // A receive may return fewer bytes than asked, so the loop continues from where it stopped.
  while (got < n) {
    const std::size_t k = src.receive(out.data() + got, n - got);
    if (k == 0) throw Disconnect();
    got += k;
  }
  return out;
}

std::uint32_t read_length(ByteSource& src) {
  const auto b0 = static_cast<std::uint32_t>(static_cast<unsigned char>(recv_exact(src, 1)[0]));
  std::size_t more = 0;
  std::uint32_t value = 0;
  if ((b0 & 0x80) == 0) return b0;
  // Each mask tests one more leading bit, and the bits left over are the top of the value. F0
  // carries none, so its value comes wholly from the next four bytes.
  if ((b0 & 0xC0) == 0x80) {
    more = 1;
    value = b0 & 0x3F;
  } else if ((b0 & 0xE0) == 0xC0) {
    more = 2;
    value = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    more = 3;
    value = b0 & 0x0F;
  } else if (b0 == 0xF0) {
    more = 4;
  } else {
    throw Disconnect();
  }
  // For 83 E8 the value starts at 3 and becomes 3*256 + 232 = 1000. The cast to unsigned char
  // prevents a negative char from setting the upper bits.
  for (const char c : recv_exact(src, more)) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

std::string read_word(ByteSource& src) {
  const std::uint32_t n = read_length(src);
  if (n == 0) return "";
  if (n > MAX_WORD_BYTES) {
    throw Oversize(fmt::format("word of {} bytes (limit {})", n, MAX_WORD_BYTES));
  }
  return decode_utf8_replacing(recv_exact(src, n));
}

std::vector<std::string> read_sentence(ByteSource& src) {
  std::vector<std::string> words;
  std::size_t total = 0;
  while (true) {
    std::string word = read_word(src);
    // The end is tested before the word limit, so a sentence of exactly 1024 words is accepted.
    if (word.empty()) return words;
    if (words.size() == MAX_SENTENCE_WORDS) {
      throw Oversize(fmt::format("sentence of more than {} words", MAX_SENTENCE_WORDS));
    }
    // Counts the decoded size, which can exceed the bytes received: one invalid byte becomes
    // three.
    total += word.size();
    if (total > MAX_SENTENCE_BYTES) {
      throw Oversize(fmt::format("sentence of more than {} bytes", MAX_SENTENCE_BYTES));
    }
    words.push_back(std::move(word));
  }
}

std::string encode_sentence(const Sentence& words) {
  std::string out;
  for (const std::string& w : words) {
    out += encode_length(w.size());
    out += w;
  }
  out.push_back('\0');
  return out;
}

std::string decode_utf8_replacing(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool valid = false;
    const std::size_t len = sequence_at(bytes, i, valid);
    if (valid) {
      out.append(bytes.substr(i, len));
    } else {
      out.append(REPLACEMENT);
    }
    i += len;
  }
  return out;
}

Request parse_request(const std::vector<std::string>& words) {
  Request r;
  if (words.empty()) return r;
  r.command = words[0];
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w.empty()) continue;
    if (w[0] == '=' || w[0] == '?') {
      const std::string_view body = w.substr(1);
      // Splits at the first "=" after the marker, so "=comment=a=b" has the value "a=b". Without
      // one the whole body is the key and the value is empty.
      const std::size_t eq = body.find('=');
      std::string key(body.substr(0, eq));
      std::string value(eq == std::string_view::npos ? "" : body.substr(eq + 1));
      if (w[0] == '?') {
        r.queries[key] = std::move(value);
      } else if (key == ".proplist") {
        // A later property list replaces an earlier one, as repeated attributes and queries do;
        // empty names between commas are dropped.
        r.proplist.clear();
        for (std::string& name : text::split(value, ',')) {
          if (!name.empty()) r.proplist.push_back(std::move(name));
        }
      } else {
        r.attrs[key] = std::move(value);
      }
    } else if (w.starts_with(".tag=")) {
      r.tag = w.substr(5);
    }
  }
  return r;
}

}  // namespace taluvex::api
