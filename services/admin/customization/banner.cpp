// The banner routes: an upload goes to the staging slot, where the page and the preview show
// it, and only a confirm puts it live on the portal.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "admin/customization/customization.hpp"
#include "admin/frame/admin.hpp"
#include "admin/frame/constants.hpp"
#include "admin/frame/page.hpp"
#include "admin/frame/upload.hpp"
#include "common/base/text.hpp"
#include "common/config/branding.hpp"
#include "common/web/static_files.hpp"

namespace taluvex::admin::customization {

namespace {

// Takes a portal banner from upload to live and serves the image in each of the two slots. An
// upload is checked for presence, size, file name and leading bytes, in that order, before
// branding saves it as staged; confirm then makes it active, while cancel and delete each clear
// one slot. The handlers hold no state between requests: what is staged or active is asked of
// branding each time. Upload answers in JSON, the other changes through flash or error on the
// customization page.
constexpr std::string_view PNG_MAGIC{"\x89PNG\r\n\x1a\n", 8};
constexpr std::string_view JPG_MAGIC{"\xff\xd8\xff", 3};

web::Response upload_refusal(int status, const std::string& error) {
  return web::json(web::error_answer(status, error));
}

// The slot's file as it is on disk; the type comes from the file's name, which the staging
// step chose by the content. Never sniffed by the browser as anything else.
web::Response image_of(const std::optional<std::filesystem::path>& path) {
  // An empty slot and a file that cannot be served both leave this empty and end in the same
  // bodiless 404.
  std::optional<web::Response> answer;
  if (path) answer = web::static_files::serve(*path);
  if (!answer) return web::plain_text(404, "");
  answer->set_header("X-Content-Type-Options", "nosniff");
  return std::move(*answer);
}

// Looks only at the end of the name, so "Photo.JPG" passes whatever it holds; the content check
// comes later and alone picks the stored type. A JPEG named "a.png" is staged as jpg.
bool has_image_name(const std::string& filename) {
  const std::string name = text::lower(filename);
  for (const std::string_view suffix : {".png", ".jpg", ".jpeg"}) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> detect_banner_ext(std::string_view head) {
  if (head.starts_with(PNG_MAGIC)) return "png";
  if (head.starts_with(JPG_MAGIC)) return "jpg";
  return std::nullopt;
}

web::Response customization_banner_active(Call&) {
  return image_of(branding::active_banner_path());
}

web::Response customization_banner_staging(Call&) {
  return image_of(branding::active_staging_path());
}

web::Response customization_banner_upload(Call& call) {
  const KeptUpload* upload = kept_upload(call.request);
  const std::string& filename = call.fields.text("banner");
  if (upload == nullptr || filename.empty()) return upload_refusal(400, "No file selected.");
  const std::string_view content = upload->kept();
  // Exactly 1048576 bytes still passes; one more is refused, with the limit shown as 1024 KB.
  if (content.size() > static_cast<std::size_t>(MAX_BANNER_BYTES)) {
    return upload_refusal(400, fmt::format("Image is too large (max {} KB).", MAX_BANNER_BYTES / 1024));
  }
  if (!has_image_name(filename)) return upload_refusal(400, "Use a PNG or JPG image.");
  // Sixteen bytes cover the longer signature, which is 8; shorter content gives a shorter head and
  // simply fails to match.
  const std::optional<std::string> ext = detect_banner_ext(content.substr(0, 16));
  if (!ext) return upload_refusal(400, "That does not look like a valid PNG/JPG.");
  try {
    // A failed save returns from the catch, so the audit entry below is written only for a banner
    // that was staged.
    branding::save_staging(content, *ext);
  } catch (const std::exception& e) {
    logger()->error("banner stage failed: {}", e.what());
    return upload_refusal(500, "Server error saving the image.");
  }
  audit_log(call, "customization.banner_stage", "branding", {},
            {{"size_bytes", content.size()}, {"ext", *ext}});
  return web::json({200, {{"ok", true}}});
}

web::Response customization_banner_confirm(Call& call) {
  const std::optional<std::filesystem::path> active = branding::confirm_staging();
  if (!active) return error("/customization", "nothing_staged");
  audit_log(call, "customization.banner_apply", "branding", active->filename().string());
  return flash("/customization", "banner_applied");
}

web::Response customization_banner_cancel(Call& call) {
  // Only a real removal is audited; with nothing staged the answer is the same, so repeating the
  // request is harmless.
  if (branding::delete_staging()) audit_log(call, "customization.banner_cancel", "branding");
  return flash("/customization", "banner_cancelled");
}

web::Response customization_banner_delete(Call& call) {
  if (branding::delete_active_banner()) audit_log(call, "customization.banner_delete", "branding");
  return flash("/customization", "banner_deleted");
}

}  // namespace taluvex::admin::customization
