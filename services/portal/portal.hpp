// taluvex_portal: the captive portal every customer device meets on port 80. Names shared by
// the program's feature files.
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "common/base/fmt.hpp"
#include "common/firewall/nft.hpp"
#include "common/web/answer.hpp"

namespace taluvex::portal {

// The time-out with which the portal adds or refreshes a device's MAC in the authorized set.
inline constexpr std::int64_t PRESENCE_WINDOW_SECS = nft::PRESENCE_WINDOW_SECS;

// The frame's JSON answers, as the feature files decide them.
using web::error_answer;
using web::JsonAnswer;

// The portal's own lines, "taluvex-portal".
const std::shared_ptr<spdlog::logger>& logger();

// Where the deployed files live: beside the program, links resolved.
struct Paths {
  std::filesystem::path service_dir;
  std::filesystem::path templates_dir;  // service_dir / "templates"
  std::filesystem::path static_dir;     // service_dir / "static"
};
Paths paths_beside(const std::filesystem::path& service_dir);
// The directory of /proc/self/exe with links resolved.
std::filesystem::path program_dir();

}  // namespace taluvex::portal
