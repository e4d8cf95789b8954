// taluvex_admin: the operator's web application. Names shared by the program's feature files.
#pragma once

#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>

#include "common/base/fmt.hpp"

namespace taluvex::admin {

// The admin's own lines, "taluvex-admin".
const std::shared_ptr<spdlog::logger>& logger();

// Where the deployed files live: beside the program, links resolved.
struct Paths {
  std::filesystem::path service_dir;
  std::filesystem::path templates_dir;  // service_dir / "templates"
  std::filesystem::path static_dir;     // service_dir / "static"
  // The captive portal's pages, for the customization preview: the sibling "portal" folder.
  std::filesystem::path portal_templates_dir;
};
Paths paths_beside(const std::filesystem::path& service_dir);
// The directory of /proc/self/exe with links resolved.
std::filesystem::path program_dir();

}  // namespace taluvex::admin
