// What a table route's handler receives of the request, declared per route and checked before
// the handler runs: path segments, form fields (from the body only), query keys (only where a
// route declares one) and file parts. A field sent empty counts as missing, so a declared
// default applies; a missing required field, or an integer that does not parse, refuses the
// request with 422 and the handler never runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/web/request.hpp"
#include "common/web/response.hpp"

namespace taluvex::web {

enum class Source {
  path,   // a {name} segment of the route's pattern
  query,  // the URL query key
  form,   // a URL-encoded field or a text part of a multipart body
  file,   // a file part of a multipart body (its content goes to the route's upload sink)
};

enum class Kind { text, integer };

struct FieldSpec {
  Source source = Source::form;
  std::string_view name;
  Kind kind = Kind::text;
  bool required = true;  // path and file fields always are
  // The value when the field is missing or sent empty (converted for an integer field).
  std::string_view default_value;
};

struct Binding;

// The declared fields of one request, each with a value.
class Bound {
 public:
  // The field's text: as sent, or its default; a file field's file name. Throws
  // std::out_of_range for a name the route does not declare.
  const std::string& text(std::string_view name) const;
  // An integer field's value. Throws std::out_of_range for a name that is not one.
  std::int64_t integer(std::string_view name) const;
  const Fields& texts() const { return texts_; }

 private:
  friend Binding bind_fields(const std::vector<FieldSpec>& fields, const Request& request);
  Fields texts_;
  std::map<std::string, std::int64_t, std::less<>> integers_;
};

// Either the bound fields, or the name of the first field that refused the request.
struct Binding {
  std::optional<Bound> bound;
  std::string refused_field;
};

Binding bind_fields(const std::vector<FieldSpec>& fields, const Request& request);

// 422 {"ok": false, "error": "invalid_request", "field": name}.
Response invalid_request(std::string_view field);

}  // namespace taluvex::web
