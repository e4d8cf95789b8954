// An uploaded file as the customization routes read it: the first bytes of the file part up to
// the route's cap kept in memory, the rest read and dropped, so that a large upload costs the
// cap and never the whole body. Every byte still streams through, so the handler can say the
// file was too large without the frame cutting the request off.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/web/request.hpp"

namespace taluvex::admin {

class KeptUpload : public web::UploadSink {
 public:
  explicit KeptUpload(std::size_t keep) : keep_(keep) {}
  ~KeptUpload() override;
  KeptUpload(const KeptUpload&) = delete;
  KeptUpload& operator=(const KeptUpload&) = delete;

  bool begin_file(const std::string& name, const std::string& filename,
                  const std::string& content_type) override;
  bool write(std::string_view data) override;

  // The first file part's bytes, at most the cap; later parts are dropped.
  std::string_view kept() const { return {base_, size_}; }
  // Gives the memory of the kept bytes before offset back to the system, in whole pages: a
  // reader that is done with them lets what it builds from them take their place instead of
  // holding the file twice. Those bytes must not be read again.
  void release_before(std::size_t offset);

 private:
  std::size_t keep_;
  // The kept bytes live in a mapping of their own, not on the heap: its pages cost memory only
  // once written, and a page released goes back at once, whatever the allocator would keep.
  char* base_ = nullptr;
  std::size_t mapped_ = 0;
  std::size_t size_ = 0;
  std::size_t released_ = 0;
  int parts_ = 0;
};

// The largest customization profile an import reads.
inline constexpr std::size_t MAX_PROFILE_BYTES = 3145728;

// The bytes an upload route keeps: one more than the largest file it accepts, so that a file
// one byte too long is told from one that fits. 0 for a route that keeps nothing.
std::size_t upload_keep_bytes(std::string_view handler);

// The request's kept upload; none when the route streamed its body elsewhere.
KeptUpload* kept_upload(const web::Request& request);

}  // namespace taluvex::admin
