/*
 * Turns a route's field declarations and a request into either a full set of values or the name of
 * the first field that failed. bind_fields() walks the declarations in order, takes each value
 * from the map its source selects, and fills a local Bound that reaches the result only after the
 * last field has passed, so a caller never sees a partial set.
 */
#include "common/web/binder.hpp"

#include <stdexcept>

#include "common/base/text.hpp"

namespace taluvex::web {

namespace {

const Fields& source_of(const Request& request, Source source) {
  switch (source) {
    case Source::path:
      return request.params;
    case Source::query:
      return request.query;
    case Source::file:
      return request.files;
    case Source::form:
      break;
  }
  return request.form;
}

}  // namespace

const std::string& Bound::text(std::string_view name) const {
  const auto it = texts_.find(name);
  if (it == texts_.end()) throw std::out_of_range("no bound field " + std::string(name));
  return it->second;
}

std::int64_t Bound::integer(std::string_view name) const {
  const auto it = integers_.find(name);
  if (it == integers_.end()) throw std::out_of_range("no integer field " + std::string(name));
  return it->second;
}

Binding bind_fields(const std::vector<FieldSpec>& fields, const Request& request) {
  Binding out;
  Bound bound;
  for (const FieldSpec& spec : fields) {
    const Fields& sent = source_of(request, spec.source);
    const auto it = sent.find(spec.name);
    // A file part that arrived is there even with an empty file name (no file chosen), which
    // the route answers in its own words.
    const bool missing =
        it == sent.end() || (it->second.empty() && spec.source != Source::file);
    if (missing && spec.required) {
      out.refused_field = spec.name;
      return out;
    }
    // The default takes the same path as a sent value, so on an integer field a default that does
    // not parse refuses the request whenever the field is left out.
    std::string value = missing ? std::string(spec.default_value) : it->second;
    if (spec.kind == Kind::integer) {
      const std::optional<std::int64_t> number = text::parse_int(value);
      if (!number) {
        out.refused_field = spec.name;
        return out;
      }
      bound.integers_.insert_or_assign(std::string(spec.name), *number);
    }
    // An integer field is kept as text too, so text() answers for each declared field and
    // integer() for the converted ones.
    bound.texts_.insert_or_assign(std::string(spec.name), std::move(value));
  }
  out.bound = std::move(bound);
  return out;
}

Response invalid_request(std::string_view field) {
  JsonAnswer answer = error_answer(422, "invalid_request");
  answer.body["field"] = field;
  return json(answer);
}

}  // namespace taluvex::web
