/*
 * Converts bytes to base64 text and back. Both encoders run through encode_with and differ only in
 * alphabet and padding; the decoder looks each character up in a table built from the standard
 * alphabet at compile time.
 */
#include "admin/frame/base64.hpp"

#include <array>
#include <cstdint>

namespace taluvex::admin::base64 {

namespace {

constexpr std::string_view STANDARD =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URLSAFE =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Alphabet positions run from 0 to 63, so this value cannot be mistaken for one.
constexpr unsigned char NOT_IN_ALPHABET = 0xff;

std::string encode_with(const Bytes& bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, read as four groups of six: 77, 97, 110 give positions 19, 22, 5,
    // 46, which is "TWFu".
    const std::uint32_t group = (bytes[i] << 16U) | (bytes[i + 1] << 8U) | bytes[i + 2];
    for (const unsigned shift : {18U, 12U, 6U, 0U}) out += alphabet[(group >> shift) & 63U];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One byte left over gives two characters, two give three, with the missing low bits zero. The
  // single byte 77 gives "TQ", padded to "TQ==".
  const std::uint32_t group = (bytes[i] << 16U) | (rest == 2 ? bytes[i + 1] << 8U : 0U);
  out += alphabet[(group >> 18U) & 63U];
  out += alphabet[(group >> 12U) & 63U];
  if (rest == 2) out += alphabet[(group >> 6U) & 63U];
  if (pad) out.append(3 - rest, '=');
  return out;
}

constexpr std::array<unsigned char, 256> decoding_table() {
  std::array<unsigned char, 256> table{};
  table.fill(NOT_IN_ALPHABET);
  for (std::size_t i = 0; i < STANDARD.size(); ++i) {
    table[static_cast<unsigned char>(STANDARD[i])] = static_cast<unsigned char>(i);
  }
  return table;
}

}  // namespace

std::string encode(const Bytes& bytes) { return encode_with(bytes, STANDARD, true); }

std::string encode_urlsafe(const Bytes& bytes) { return encode_with(bytes, URLSAFE, false); }

std::optional<Bytes> decode_lenient(std::string_view text) {
  static constexpr std::array<unsigned char, 256> TABLE = decoding_table();
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad_pos = 0;  // characters of the current group of four seen so far
  int pads = 0;      // "=" seen since the last character of the alphabet
  // The bits of the last character not yet written out: six after the first of a group, four after
  // the second, two after the third.
  unsigned left = 0;
  for (const char ch : text) {
    if (ch == '=') {
      // Padding counts only after two characters of a group, and ends the text once it
      // completes the group; anywhere else it is skipped like any character outside the
      // alphabet.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    // The cast matters: a plain char may be negative and would index before the table.
    const unsigned value = TABLE[static_cast<unsigned char>(ch)];
    if (value == NOT_IN_ALPHABET) continue;
    // A character of the alphabet after "=" shows that the padding was not the end, so its count
    // starts over.
    pads = 0;
    switch (quad_pos) {
      case 0:
        left = value;
        break;
      case 1:
        out.push_back(static_cast<unsigned char>((left << 2U) | (value >> 4U)));
        left = value & 0x0fU;
        break;
      case 2:
        out.push_back(static_cast<unsigned char>((left << 4U) | (value >> 2U)));
        left = value & 0x03U;
        break;
      default:
        out.push_back(static_cast<unsigned char>((left << 6U) | value));
        left = 0;
        break;
    }
    quad_pos = (quad_pos + 1) % 4;
  }
  // "TQ" without padding stops at position 2 and gives none, although a byte was already decoded.
  // Empty text gives empty bytes.
  if (quad_pos != 0) return std::nullopt;
  return out;
}

}  // namespace taluvex::admin::base64
