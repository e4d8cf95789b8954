// Whether the first-boot wizard has been finished: the config row wizard_completed.
#pragma once

namespace taluvex::admin {

// True when the row holds, trimmed and lower-cased, "1", "true", "yes" or "on"; false when it
// is missing, null or anything else, and when it cannot be read (with a WARNING), so that an
// unreadable database leads the entry pages to the wizard.
bool wizard_completed();

}  // namespace taluvex::admin
