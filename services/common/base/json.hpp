// nlohmann::json, with basic_json's members, its parser and its serializer compiled once
// (json.cpp) instead of in every file that reads or writes JSON: each copy cost several seconds
// of compile time in the sanitized build. Both json and ordered_json, and the parser for the
// inputs this code gives it: a std::string, a std::string_view or a C string, and a stream.
#pragma once

#include <istream>
#include <string>

#include <nlohmann/json.hpp>

// The macros expand to declarations: their arguments are a keyword and type names.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TALUVEX_JSON_PARSER(how, type, input)                       \
  how class nlohmann::detail::lexer<type, nlohmann::detail::input>; \
  how class nlohmann::detail::parser<type, nlohmann::detail::input>;

#define TALUVEX_JSON_INSTANCES_OF(how, type)                                          \
  how class nlohmann::detail::serializer<type>;                                       \
  how class nlohmann::detail::json_sax_dom_parser<type>;                              \
  how class nlohmann::detail::json_sax_dom_callback_parser<type>;                     \
  TALUVEX_JSON_PARSER(how, type, iterator_input_adapter<std::string::const_iterator>) \
  TALUVEX_JSON_PARSER(how, type, iterator_input_adapter<const char*>)                 \
  TALUVEX_JSON_PARSER(how, type, input_stream_adapter)

#define TALUVEX_JSON_INSTANCES(how)                      \
  how class nlohmann::basic_json<>;                      \
  how class nlohmann::basic_json<nlohmann::ordered_map>; \
  TALUVEX_JSON_INSTANCES_OF(how, nlohmann::json)         \
  TALUVEX_JSON_INSTANCES_OF(how, nlohmann::ordered_json)
// NOLINTEND(bugprone-macro-parentheses)

TALUVEX_JSON_INSTANCES(extern template)
