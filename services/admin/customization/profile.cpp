// The customization profile: the portal's look (ten settings and the live banner) as one JSON
// file, downloaded from one box and applied to another.
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "admin/customization/customization.hpp"
#include "admin/frame/admin.hpp"
#include "admin/frame/base64.hpp"
#include "admin/frame/constants.hpp"
#include "admin/frame/page.hpp"
#include "admin/frame/upload.hpp"
#include "common/config/branding.hpp"
#include "common/config/settings_store.hpp"
#include "common/web/response.hpp"

namespace taluvex::admin::customization {

namespace {

namespace ss = settings_store;
using nlohmann::ordered_json;

constexpr int MAX_PROFILE_NESTING = 32;
constexpr std::string_view UTF8_BOM = "\xef\xbb\xbf";

ordered_json json_of(const ss::Value& value) {
  return std::visit([](const auto& held) { return ordered_json(held); }, value);
}

// The active banner inlined, or none: missing, unreadable (logged) or over the limit.
std::optional<ordered_json> inlined_banner() {
  if (!branding::has_active_banner()) return std::nullopt;
  try {
    const std::optional<std::filesystem::path> path = branding::active_banner_path();
    const std::optional<std::string> ext = branding::active_banner_ext();
    if (!path || !ext) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path->string());
    const base64::Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw std::runtime_error("cannot read " + path->string());
    if (bytes.size() > static_cast<std::size_t>(MAX_BANNER_BYTES)) return std::nullopt;
    return ordered_json{{"ext", *ext}, {"data_base64", base64::encode(bytes)}};
  } catch (const std::exception& e) {
    logger()->warn("profile export: banner read failed: {}", e.what());
    return std::nullopt;
  }
}

const ss::Setting& setting_of(std::string_view key) {
  for (const ss::Setting& row : ss::SETTINGS()) {
    if (row.key == key) return row;
  }
  throw std::out_of_range("no setting " + std::string(key));
}

// The upload as the parser reads it, one character at a time, with what the parser would hold
// whole taken off it (it keeps each token twice, in two buffers that grow by doubling): a run
// of white space reaches it as its first character, and a long text as the empty text while
// its content is checked and decoded here, piece by piece, into a buffer of its own size. Each
// page read is given back as the feed moves on, so the file and what is built from it are
// never held side by side.
class Feed {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Iterator() = default;
    Iterator(Feed* feed, std::size_t at) : feed_(feed), at_(at) {}
    reference operator*() const { return feed_->text_[at_]; }
    Iterator& operator++() {
      at_ = feed_->after(at_);
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    Feed* feed_ = nullptr;
    std::size_t at_ = 0;
  };

  explicit Feed(KeptUpload& upload) : upload_(upload), text_(upload.kept()) {}

  Iterator begin() { return {this, 0}; }
  Iterator end() { return {this, text_.size()}; }

  // The long text the parser was just given as "", taken; none when it got the text itself.
  std::optional<std::string> take_long_text() { return std::exchange(long_text_, std::nullopt); }
  // Why a long text was refused; empty when none was.
  const std::string& failure() const { return failure_; }

 private:
  // Longer texts go round the parser; a piece is what the parser checks of one at a time.
  static constexpr std::size_t LONG_TEXT = std::size_t{16} * 1024;
  static constexpr std::size_t PIECE = std::size_t{64} * 1024;
  static constexpr std::size_t RELEASE_STEP = std::size_t{256} * 1024;

  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // Where the parser reads next, once it has read the character at.
  std::size_t after(std::size_t at) {
    const char c = text_[at];
    std::size_t next = at + 1;
    const bool in_number = std::exchange(in_number_, false);
    if (in_text_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_text_ = false;
      }
    } else if (c == '"') {
      in_text_ = true;
      next = after_opening_quote(next);
    } else if (blank(c)) {
      while (next < text_.size() && blank(text_[next])) ++next;
    } else if (number_part(c)) {
      in_number_ = true;
      if (!in_number && number_longer_than_text(at)) {
        failure_ = fmt::format("a number longer than {} characters", LONG_TEXT);
        next = text_.size();
      }
    }
    if (next >= release_at_) {
      upload_.release_before(next);
      release_at_ = next + RELEASE_STEP;
    }
    return next;
  }

  static bool number_part(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  }

  // No number needs more characters than a long text: one that has them (a valid one, of
  // digits no value keeps) is refused rather than held twice by the parser.
  bool number_longer_than_text(std::size_t begin) const {
    std::size_t end = begin;
    while (end < text_.size() && end - begin <= LONG_TEXT && number_part(text_[end])) ++end;
    return end - begin > LONG_TEXT;
  }

  // The first unescaped quote from begin on, looking no further than limit; npos for none.
  std::size_t closing_quote(std::size_t begin, std::size_t limit) const {
    for (std::size_t i = begin; i < std::min(limit, text_.size()); ++i) {
      if (text_[i] == '\\') {
        ++i;
      } else if (text_[i] == '"') {
        return i;
      }
    }
    return std::string_view::npos;
  }

  // A text's content begins at begin: a short one is read through by the parser; a long one is
  // taken here and the parser goes on at its closing quote (or at the end of the file when it
  // has none, or when its content is refused, so that the parse fails).
  std::size_t after_opening_quote(std::size_t begin) {
    if (closing_quote(begin, begin + LONG_TEXT + 1) != std::string_view::npos) return begin;
    const std::size_t close = closing_quote(begin, text_.size());
    if (close == std::string_view::npos) return text_.size();
    return take_text(begin, close) ? close : text_.size();
  }

  // Where a piece that starts at begin may end, at most PIECE characters on: never inside an
  // escape or a UTF-8 sequence, nor between the two escapes of a surrogate pair. A content
  // that gives no such place is refused by the parser wherever it is cut.
  std::size_t piece_end(std::size_t begin, std::size_t end) const {
    const std::size_t limit = begin + PIECE;
    if (limit >= end) return end;
    std::size_t cut = limit;
    for (std::size_t i = begin; i <= limit;) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c == '\\') {
        const bool unicode = i + 1 < end && text_[i + 1] == 'u';
        const bool low_surrogate =
            unicode && i + 3 < end && (text_[i + 2] | 0x20) == 'd' &&
            std::string_view("cdefCDEF").find(text_[i + 3]) != std::string_view::npos;
        if (i > begin && !low_surrogate) cut = i;
        i += unicode ? 6 : 2;
      } else {
        if (i > begin && (c & 0xc0U) != 0x80U) cut = i;
        ++i;
      }
    }
    return cut;
  }

  // The content between begin and end, checked and decoded by the parser a piece at a time;
  // false, with the parser's reason kept, when a piece is refused.
  bool take_text(std::size_t begin, std::size_t end) {
    std::string out;
    out.reserve(end - begin);
    try {
      for (std::size_t at = begin; at < end;) {
        const std::size_t cut = piece_end(at, end);
        std::string piece;
        piece.reserve(cut - at + 2);
        piece.append(1, '"').append(text_.substr(at, cut - at)).append(1, '"');
        out += nlohmann::json::parse(piece).get_ref<const std::string&>();
        at = cut;
        upload_.release_before(at);
      }
    } catch (const nlohmann::json::exception& e) {
      failure_ = e.what();
      return false;
    }
    long_text_ = std::move(out);
    return true;
  }

  KeptUpload& upload_;
  std::string_view text_;
  bool in_text_ = false;
  bool escaped_ = false;
  bool in_number_ = false;
  std::size_t release_at_ = RELEASE_STEP;
  std::optional<std::string> long_text_;
  std::string failure_;
};

// What an import reads of a profile, gathered while the file is parsed: whether it is an
// object with a truthy marker, the values of the ten settings and the banner's Base64 text.
// Everything else is still parsed, so the whole file must be JSON, and dropped as it goes by:
// no document is built, and the banner's text is taken from the parser, not copied. A member
// given twice counts once, with its last value.
class ProfileReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ProfileReader(Feed& feed) : feed_(feed) {}

  // A member's value as the import sees it: a text, or only whether it is truthy (anything but
  // false, null, 0, an empty text, an empty array or an empty object).
  struct Seen {
    bool present = false;
    bool truthy = false;
    // The value the settings' validators take; none for an array or an object.
    std::optional<ss::RawValue> raw;
  };

  bool is_profile() const { return root_object_ && marker_.truthy; }
  // The profile's settings, by their index in PROFILE_KEYS; all absent unless "settings" is an
  // object.
  const std::array<Seen, PROFILE_KEYS.size()>& settings() const { return settings_; }
  // The banner's "data_base64", absent unless "banner" is an object; its raw value holds the
  // text when it is one.
  Seen& banner_data() { return banner_data_; }
  const std::string& failure() const { return failure_; }

  bool null() override { return scalar(false, ss::RawValue()); }
  bool boolean(bool value) override { return scalar(value, ss::RawValue(value)); }
  bool number_integer(number_integer_t value) override {
    return scalar(value != 0, ss::RawValue(std::int64_t{value}));
  }
  // A whole number of no sign is read as a number with a fraction, as the settings have always
  // been given it.
  bool number_unsigned(number_unsigned_t value) override {
    return scalar(value != 0, ss::RawValue(static_cast<double>(value)));
  }
  bool number_float(number_float_t value, const string_t&) override {
    return scalar(value != 0.0, ss::RawValue(value));
  }
  bool string(string_t& given) override {
    std::optional<std::string> long_text = feed_.take_long_text();
    string_t& value = long_text ? *long_text : given;
    const Target target = arriving();
    if (target.slot == Slot::ignored) return true;
    const bool truthy = !value.empty();
    // Moved, not copied: the banner's text is the bulk of a profile.
    return assign(target, truthy, ss::RawValue(std::move(value)));
  }
  bool binary(binary_t&) override { return true; }

  bool start_object(std::size_t) override { return start(true); }
  bool start_array(std::size_t) override { return start(false); }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }

  bool key(string_t& given) override {
    const std::optional<std::string> long_text = feed_.take_long_text();
    const string_t& name = long_text ? *long_text : given;
    Frame& frame = frames_.back();
    frame.filled = true;
    frame.next = {};
    if (frame.at.slot == Slot::root) {
      if (name == "taluvex_portal_profile") frame.next.slot = Slot::marker;
      if (name == "settings") frame.next.slot = Slot::settings;
      if (name == "banner") frame.next.slot = Slot::banner;
    } else if (frame.at.slot == Slot::settings) {
      for (std::size_t i = 0; i < PROFILE_KEYS.size(); ++i) {
        if (name == PROFILE_KEYS[i]) frame.next = {Slot::setting, i};
      }
    } else if (frame.at.slot == Slot::banner && name == "data_base64") {
      frame.next.slot = Slot::banner_data;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) override {
    failure_ = e.what();
    return false;
  }

 private:
  // Where a value lands in what the import reads.
  enum class Slot { ignored, root, marker, settings, setting, banner, banner_data };
  struct Target {
    Slot slot = Slot::ignored;
    std::size_t setting = 0;  // the index in PROFILE_KEYS of a setting
  };
  struct Frame {
    Target at;  // where the container itself lands
    bool object;
    bool filled = false;  // a member or an element seen: the container is truthy
    Target next{};        // where the value of the last key goes (objects)
  };

  // Where the value about to arrive lands.
  Target arriving() {
    if (frames_.empty()) return {Slot::root};
    Frame& frame = frames_.back();
    if (frame.object) return frame.next;
    frame.filled = true;
    return {};
  }

  bool scalar(bool truthy, ss::RawValue raw) {
    const Target target = arriving();
    return target.slot == Slot::ignored || assign(target, truthy, std::move(raw));
  }

  // A value arrived whole: a scalar, or a container (no raw value) once it is closed.
  bool assign(Target target, bool truthy, std::optional<ss::RawValue> raw) {
    Seen seen{true, truthy, std::move(raw)};
    switch (target.slot) {
      case Slot::marker:
        marker_ = std::move(seen);
        break;
      case Slot::setting:
        settings_.at(target.setting) = std::move(seen);
        break;
      case Slot::banner_data:
        banner_data_ = std::move(seen);
        break;
      // Not an object: a top-level value that is no profile, "settings" that count as absent,
      // a banner that is skipped.
      case Slot::root:
        root_object_ = false;
        break;
      case Slot::settings:
        settings_.fill({});
        break;
      case Slot::banner:
        banner_data_ = {};
        break;
      case Slot::ignored:
        break;
    }
    return true;
  }

  bool start(bool object) {
    const Target target = arriving();
    frames_.push_back({target, object});
    if (!object) return true;
    // An object here replaces what an earlier member of the same name gave.
    if (target.slot == Slot::root) root_object_ = true;
    if (target.slot == Slot::settings) settings_.fill({});
    if (target.slot == Slot::banner) banner_data_ = {};
    return true;
  }

  bool end() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    const Slot slot = frame.at.slot;
    if (frame.object && (slot == Slot::root || slot == Slot::settings || slot == Slot::banner)) {
      return true;
    }
    return assign(frame.at, frame.filled, std::nullopt);
  }

  Feed& feed_;
  std::vector<Frame> frames_;
  bool root_object_ = false;
  Seen marker_;
  std::array<Seen, PROFILE_KEYS.size()> settings_{};
  Seen banner_data_;
  std::string failure_;
};

// The profile's settings that their validators accept, in PROFILE_KEYS order; each refused one
// is logged and left out.
std::vector<std::pair<std::string, ss::RawValue>> accepted_settings(const ProfileReader& profile) {
  std::vector<std::pair<std::string, ss::RawValue>> out;
  for (std::size_t i = 0; i < PROFILE_KEYS.size(); ++i) {
    const ProfileReader::Seen& value = profile.settings()[i];
    if (!value.present) continue;
    const std::string_view key = PROFILE_KEYS[i];
    try {
      if (!value.raw) throw ss::ValidationError("must be a text, a number, a boolean or null");
      setting_of(key).validator(*value.raw);
      out.emplace_back(key, *value.raw);
    } catch (const std::exception& e) {
      logger()->warn("profile import: skipping {} ({})", key, e.what());
    }
  }
  return out;
}

struct Banner {
  base64::Bytes content;
  std::string ext;

  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(content.data()), content.size()};
  }
};

// The profile's banner, decoded and typed, before any file is touched; none when it has none,
// or one of an unknown type or over the limit; a banner that cannot be decoded is logged. Its
// Base64 text is let go once decoded.
std::optional<Banner> profile_banner(ProfileReader& profile) {
  ProfileReader::Seen data = std::move(profile.banner_data());
  if (!data.present || !data.truthy) return std::nullopt;
  std::string* const text = data.raw ? std::get_if<std::string>(&*data.raw) : nullptr;
  if (text == nullptr) {
    logger()->warn("profile import: banner failed: {}", "data_base64 is not a text");
    return std::nullopt;
  }
  std::optional<base64::Bytes> bytes = base64::decode_lenient(*text);
  data = {};
  if (!bytes) {
    logger()->warn("profile import: banner failed: {}", "incorrect base64 padding");
    return std::nullopt;
  }
  Banner out{std::move(*bytes), ""};
  const std::optional<std::string> ext = detect_banner_ext(out.bytes().substr(0, 16));
  if (!ext || out.content.size() > static_cast<std::size_t>(MAX_BANNER_BYTES)) return std::nullopt;
  out.ext = *ext;
  return out;
}

// A banner from a profile goes live at once, without the staging step's preview.
void apply_banner(const Banner& banner) {
  try {
    branding::save_staging(banner.bytes(), banner.ext);
    branding::confirm_staging();
  } catch (const std::exception& e) {
    logger()->warn("profile import: banner failed: {}", e.what());
  }
}

// Reads the upload as a profile, giving its memory back as the parse goes; false (logged where
// the reason is the text's) for anything that is not one.
bool read_profile(KeptUpload& upload, ProfileReader& reader, Feed& feed) {
  std::string failure;
  const std::string_view content = upload.kept();
  if (content.starts_with(UTF8_BOM)) {
    failure = "the file begins with a byte-order mark";
  } else if (!nesting_within(content, MAX_PROFILE_NESTING)) {
    failure = "nested deeper than 32 levels";
  } else if (!nlohmann::json::sax_parse(feed.begin(), feed.end(), &reader)) {
    failure = feed.failure().empty() ? reader.failure() : feed.failure();
  }
  if (!failure.empty()) {
    logger()->warn("profile import: parse failed: {}", failure);
    return false;
  }
  return reader.is_profile();
}

}  // namespace

bool nesting_within(std::string_view json_text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : json_text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

web::Response customization_export(Call& call) {
  ordered_json settings = ordered_json::object();
  const std::vector<ss::SettingEntry> all = ss::load_all_settings();
  for (const std::string_view key : PROFILE_KEYS) {
    for (const ss::SettingEntry& entry : all) {
      if (entry.key == key) settings[entry.key] = json_of(entry.value);
    }
  }
  ordered_json profile{{"taluvex_portal_profile", true}, {"version", 1}, {"settings", std::move(settings)}};
  if (std::optional<ordered_json> banner = inlined_banner()) profile["banner"] = std::move(*banner);
  audit_log(call, "customization.profile_export", "settings_store");

  web::Response answer;
  answer.body = web::json_text(profile, 2, true);
  answer.set_header("Content-Type", "application/json");
  answer.set_header("Content-Disposition", "attachment; filename=\"taluvex-portal-profile.json\"");
  return answer;
}

web::Response customization_import(Call& call) {
  KeptUpload* const upload = kept_upload(call.request);
  if (upload == nullptr) return error("/customization", "import_bad_file");
  if (upload->kept().size() > MAX_PROFILE_BYTES) return error("/customization", "import_too_large");
  Feed feed(*upload);
  ProfileReader profile(feed);
  if (!read_profile(*upload, profile, feed)) return error("/customization", "import_bad_file");

  const std::vector<std::pair<std::string, ss::RawValue>> settings = accepted_settings(profile);
  const std::optional<Banner> banner = profile_banner(profile);
  // The accepted settings go in together: a failed write leaves every one of them as it was.
  if (!settings.empty()) {
    try {
      ss::set_values(settings);
    } catch (const std::exception& e) {
      logger()->error("profile import: settings write failed: {}", e.what());
      return error("/customization", "server");
    }
  }
  if (banner) apply_banner(*banner);
  audit_log(call, "customization.profile_import", "settings_store", {},
            {{"applied", settings.size()}});
  return flash("/customization", "profile_loaded");
}

}  // namespace taluvex::admin::customization
