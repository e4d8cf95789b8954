// POST /pppoe/config: the PPPoE server's switch, VLAN id, subnet, session limit and DNS
// servers. Stored whole or not at all, then the live system brought in line with the switch.
// The store runs under the gate; the apply (minutes of command time-outs at worst) runs under
// the network lock instead and reads the switch again there, so that of two overlapping saves
// the sequence that runs last matches the stored switch.
#pragma once

#include <optional>
#include <string>

#include "admin/frame/network_outcome.hpp"

namespace taluvex::admin::pppoe {

using network::Caller;
using network::Outcome;

// The form's fields as posted.
struct ConfigForm {
  std::string enabled;
  std::string vlan_id;
  std::string subnet;
  std::string max_sessions;
  std::string dns;
};

// What the store step left: a refusal (nothing stored), or the switch before and after.
struct Stored {
  std::optional<Outcome> refused;
  bool was_enabled = false;
  bool enabled = false;
};

// Checks the VLAN id's owners and the subnet against the networks in use, then stores the
// five settings in one transaction. Never throws.
Stored store_config(const ConfigForm& form);

// Runs the on/off sequence for the switch as stored now, writes the audit row and answers the
// flash key for the change this save made. Never throws.
Outcome apply_config(const Caller& caller, const ConfigForm& form, const Stored& stored);

}  // namespace taluvex::admin::pppoe
