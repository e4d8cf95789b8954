// Base64 as the owner password's stored form and the session ids use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taluvex::admin::base64 {

using Bytes = std::vector<unsigned char>;

// The standard alphabet (+ and /) with "=" padding.
std::string encode(const Bytes& bytes);
// The URL-safe alphabet (- and _) without padding.
std::string encode_urlsafe(const Bytes& bytes);

// The standard alphabet, leniently: every character outside it (white space, a line break,
// "-") is skipped, and decoding ends at the padding that completes a group. None for a text
// whose groups do not come out whole: a lone last character, or two or three without their
// padding.
std::optional<Bytes> decode_lenient(std::string_view text);

}  // namespace taluvex::admin::base64
