#include "admin/customization_upload.hpp"

#include "admin/constants.hpp"

namespace taluvex::admin {

bool KeptUpload::begin_file(const std::string&, const std::string&, const std::string&) {
  // Room for the whole cap at once: growing by doubling would copy, and hold twice, what was
  // kept so far. Pages not written are not resident.
  if (++parts_ == 1) kept_.reserve(keep_);
  return true;
}

bool KeptUpload::write(std::string_view data) {
  if (parts_ != 1) return true;
  kept_.append(data.substr(0, keep_ - kept_.size()));
  return true;
}

std::size_t upload_keep_bytes(std::string_view handler) {
  if (handler == "customization_banner_upload") return static_cast<std::size_t>(MAX_BANNER_BYTES) + 1;
  if (handler == "customization_import") return MAX_PROFILE_BYTES + 1;
  return 0;
}

const KeptUpload* kept_upload(const web::Request& request) {
  return dynamic_cast<const KeptUpload*>(request.upload.get());
}

}  // namespace taluvex::admin
