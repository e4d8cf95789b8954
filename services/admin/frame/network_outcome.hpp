// What a route of the network page group decides, apart from HTTP: a 303 back to /network
// with a flash or error key, or a page of its own. The handlers turn it into the answer, so
// the decisions run and are tested without the web frame.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/frame/audit.hpp"
#include "common/base/json.hpp"

namespace taluvex::admin::network {

inline constexpr const char* PAGE_PATH = "/network";

// Who asked: the client's address for the audit row (none when the server reports none).
struct Caller {
  std::optional<std::string> ip;
};

struct Outcome {
  enum class Kind { flash, error, page };
  Kind kind = Kind::error;
  std::string key;         // flash or error key
  std::string page;        // the template of a page
  nlohmann::json context;  // the page's own values
  std::string detail;      // the particulars for the operator ("" for none)
  // The action has the admin restart itself a moment after this answer: the page the browser
  // is sent to must carry what it would otherwise ask the admin for once it has gone.
  bool restarts_admin = false;
  bool operator==(const Outcome&) const = default;
};

// An outcome as a failed comparison in a test shows it: which answer came back, not its bytes.
inline void PrintTo(const Outcome& outcome, std::ostream* out) {
  switch (outcome.kind) {
    case Outcome::Kind::flash:
      *out << "flash " << outcome.key;
      if (!outcome.detail.empty()) *out << " (" << outcome.detail << ")";
      break;
    case Outcome::Kind::error:
      *out << "error " << outcome.key;
      if (!outcome.detail.empty()) *out << " (" << outcome.detail << ")";
      break;
    case Outcome::Kind::page:
      *out << "page " << outcome.page << " " << outcome.context.dump();
      break;
  }
  if (outcome.restarts_admin) *out << ", the admin restarting";
}

inline Outcome flash(std::string key) { return {Outcome::Kind::flash, std::move(key), "", {}, ""}; }
// A flash whose text names what went wrong beside what was done (the cause a command gave).
inline Outcome flash(std::string key, std::string detail) {
  return {Outcome::Kind::flash, std::move(key), "", {}, std::move(detail)};
}
inline Outcome error(std::string key) { return {Outcome::Kind::error, std::move(key), "", {}, ""}; }
// An error whose text names what it refers to (a sum, the network collided with).
inline Outcome error(std::string key, std::string detail) {
  return {Outcome::Kind::error, std::move(key), "", {}, std::move(detail)};
}
inline Outcome page(std::string name, nlohmann::json context) {
  return {Outcome::Kind::page, "", std::move(name), std::move(context), ""};
}
inline Outcome restarting_admin(Outcome outcome) {
  outcome.restarts_admin = true;
  return outcome;
}

// The redirect's further query of a flash or an error: its detail, when it has one.
inline std::vector<std::pair<std::string, std::string>> detail_query(const Outcome& outcome) {
  if (outcome.detail.empty()) return {};
  return {{"detail", outcome.detail}};
}

// The audit row of a change, with the caller's address. Never throws.
inline void record(const Caller& caller, std::string_view action, const char* target_kind,
                   const audit::TargetId& target_id = {}, const audit::Details& details = {}) {
  audit::audit_log(caller.ip, action, std::string(target_kind), target_id, details);
}

}  // namespace taluvex::admin::network
