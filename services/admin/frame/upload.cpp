#include "admin/frame/upload.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "admin/frame/constants.hpp"

namespace taluvex::admin {

namespace {

std::size_t page_size() {
  static const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

KeptUpload::~KeptUpload() {
  if (base_ != nullptr && mapped_ > released_) munmap(base_ + released_, mapped_ - released_);
}

bool KeptUpload::begin_file(const std::string&, const std::string&, const std::string&) {
  // Room for the whole cap at once: growing by doubling would copy, and hold twice, what was
  // kept so far. Pages not written are not resident.
  if (++parts_ != 1 || keep_ == 0) return true;
  const std::size_t mapped = (keep_ + page_size() - 1) / page_size() * page_size();
  void* const base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // No room for the cap at all: the request ends as one over the cap does.
  if (base == MAP_FAILED) return false;
  base_ = static_cast<char*>(base);
  mapped_ = mapped;
  return true;
}

bool KeptUpload::write(std::string_view data) {
  if (parts_ != 1 || base_ == nullptr) return true;
  const std::string_view kept = data.substr(0, keep_ - size_);
  std::memcpy(base_ + size_, kept.data(), kept.size());
  size_ += kept.size();
  return true;
}

void KeptUpload::release_before(std::size_t offset) {
  const std::size_t upto = std::min(offset, size_) / page_size() * page_size();
  if (upto <= released_) return;
  munmap(base_ + released_, upto - released_);
  released_ = upto;
}

std::size_t upload_keep_bytes(std::string_view handler) {
  if (handler == "customization_banner_upload") return static_cast<std::size_t>(MAX_BANNER_BYTES) + 1;
  if (handler == "customization_import") return MAX_PROFILE_BYTES + 1;
  return 0;
}

KeptUpload* kept_upload(const web::Request& request) {
  return dynamic_cast<KeptUpload*>(request.upload.get());
}

}  // namespace taluvex::admin
