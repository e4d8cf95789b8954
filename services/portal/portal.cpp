/*
 * Gives the portal its one shared logger, made on first use, and its file locations, found from
 * the running executable rather than the working directory.
 */
#include "portal/portal.hpp"

#include "common/base/log.hpp"

namespace taluvex::portal {

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> instance = log::get("taluvex-portal");
  return instance;
}

Paths paths_beside(const std::filesystem::path& service_dir) {
  return {service_dir, service_dir / "templates", service_dir / "static"};
}

std::filesystem::path program_dir() {
  return std::filesystem::canonical("/proc/self/exe").parent_path();
}

}  // namespace taluvex::portal
