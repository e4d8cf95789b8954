// The texts of the pages' notices. A form post answers with a redirect whose query carries
// one key, flash after a success or error after a failure; the page then shows that key's
// text from its tables. No text ever travels in a URL, and a key a table lacks shows nothing.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/json.hpp"

namespace taluvex::admin::messages {

// A fixed map from key to text, in its table order.
class MessageTable {
 public:
  using Entry = std::pair<std::string_view, std::string>;
  MessageTable(std::initializer_list<Entry> entries) : entries_(entries) {}

  // The key's text; none without a key or for one the table lacks (matched exactly, no
  // trimming, no change of case).
  std::optional<std::string> text(const std::optional<std::string>& key) const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

const MessageTable& VOUCHER_FLASH_MESSAGES();
const MessageTable& VOUCHER_ERROR_MESSAGES();
const MessageTable& RATE_FLASH_MESSAGES();
const MessageTable& RATE_ERROR_MESSAGES();
const MessageTable& COLLECTION_FLASH_MESSAGES();
const MessageTable& COLLECTION_ERROR_MESSAGES();
const MessageTable& PPPOE_FLASH_MESSAGES();
const MessageTable& PPPOE_ERROR_MESSAGES();
// Shared by /system, /system/gpio-tools, /network and /esp-vouchers.
const MessageTable& SYSTEM_FLASH_MESSAGES();
const MessageTable& SYSTEM_ERROR_MESSAGES();
const MessageTable& CUSTOMIZATION_FLASH_MESSAGES();
const MessageTable& CUSTOMIZATION_ERROR_MESSAGES();
const MessageTable& ABUSE_FLASH_MESSAGES();
const MessageTable& ABUSE_ERROR_MESSAGES();

// The pages that show notices.
enum class Page {
  vouchers,
  rates,
  collections,
  pppoe,
  system,
  gpio_tools,
  network,
  esp_vouchers,
  customization,
  abuse,
  sales_sync,  // reads no key: both texts always empty
};

// A request's query values, one per key.
using Query = std::map<std::string, std::string, std::less<>>;

// The page's template values for the query: flash_msg and error_msg (null when there is no
// text, "" on /network), and the page's own:
//   /vouchers       flash_code (the query's code with flash custom_created or extended),
//                   custom_form_error, batch_form_error;
//   /rates, /pppoe  add_form_error (an error with src "add");
//   /system         flash_extra (the query's unit with flash service_restarted);
//   /network        error_key (the error value as it came, "" without one), flash_failed
//                   (a flash that reports a failure), flash_detail (the query's detail
//                   beside a flash, when there is no error text).
// Never fails and changes nothing.
nlohmann::json page_messages(Page page, const Query& query);

}  // namespace taluvex::admin::messages
