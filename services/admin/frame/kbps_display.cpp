/*
 * Chooses the unit for a stored bandwidth and shapes it for the page.
 */
#include "admin/frame/kbps_display.hpp"

namespace taluvex::admin {

KbpsDisplay kbps_display(const settings_store::RawValue& kbps) {
  const std::int64_t n = settings_store::to_int(kbps).value_or(0);
  // 2000 gives 2 mbps; 1500, 0 and negatives stay in kbps.
  if (n >= 1000 && n % 1000 == 0) return {n / 1000, "mbps"};
  return {n, "kbps"};
}

nlohmann::json to_json(const KbpsDisplay& d) {
  return {{"value", d.value}, {"unit", d.unit}, {"mbps", d.unit == "mbps"}};
}

}  // namespace taluvex::admin
