/*
 * Supplies the admin's shared logger and the folders of its deployed files.
 */
#include "admin/frame/admin.hpp"

#include "common/base/log.hpp"

namespace taluvex::admin {

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> instance = log::get("taluvex-admin");
  return instance;
}

Paths paths_beside(const std::filesystem::path& service_dir) {
  // For /srv/admin the portal pages are in /srv/portal/templates; a trailing slash would leave
  // parent_path at /srv/admin.
  return {service_dir, service_dir / "templates", service_dir / "static",
          service_dir.parent_path() / "portal" / "templates"};
}

std::filesystem::path program_dir() {
  return std::filesystem::canonical("/proc/self/exe").parent_path();
}

}  // namespace taluvex::admin
