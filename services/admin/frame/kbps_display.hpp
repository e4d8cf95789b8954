// A bandwidth in kbps as the operator reads it: whole thousands in mbps, anything else in
// kbps, never a fraction of a mbps.
#pragma once

#include <cstdint>
#include <string>

#include "common/base/json.hpp"
#include "common/config/settings_store.hpp"

namespace taluvex::admin {

struct KbpsDisplay {
  std::int64_t value = 0;
  std::string unit;  // "mbps" or "kbps"
  bool operator==(const KbpsDisplay&) const = default;
};

// The value read as a whole number (a real truncated toward zero, 0 when it is none); at
// least 1000 and a multiple of 1000 shows as mbps.
KbpsDisplay kbps_display(const settings_store::RawValue& kbps);

// {"value", "unit", "mbps"}: the last a flag for the page's unit picker.
nlohmann::json to_json(const KbpsDisplay& d);

}  // namespace taluvex::admin
