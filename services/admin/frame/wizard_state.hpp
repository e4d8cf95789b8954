// Whether the first-boot wizard has been finished: the config row wizard_completed.
#pragma once

namespace taluvex::admin {

inline constexpr const char* WIZARD_COMPLETED_KEY = "wizard_completed";

// True when the row holds, trimmed and lower-cased, "1", "true", "yes" or "on"; false when it
// is missing, null or anything else, and when it cannot be read (with a WARNING), so that an
// unreadable database leads the entry pages to the wizard. Read afresh on every call.
bool wizard_completed();

// Stores "1" in the row, stamped now. False, with an ERROR line, when it cannot be written:
// the flag then stays as it was, and the caller says so.
bool mark_wizard_completed();

}  // namespace taluvex::admin
