/*
 * Walks a JSON value depth first and appends its text to a single string. Objects, arrays and
 * strings are written here, which fixes their separators and escapes; other values, such as
 * numbers and null, go to the library's dump().
 */
#include "common/base/json_text.hpp"

#include <cstdio>

namespace taluvex::json_text {

namespace {

void write_string(std::string& out, const std::string& s) {
  out.push_back('"');
  for (const char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the test for
    // control characters below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void write(std::string& out, const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ", ";
        first = false;
        write_string(out, key);
        out += ": ";
        write(out, member);
      }
      out.push_back('}');
      break;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        write(out, item);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      break;
    default:
      // No container gets here, so dump()'s own compact separators never show.
      out += v.dump();
  }
}

}  // namespace

std::string dumps(const nlohmann::ordered_json& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace taluvex::json_text
