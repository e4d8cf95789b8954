/*
 * Defines the nlohmann template instances that json.hpp declares as extern.
 */
#include "common/base/json.hpp"

TALUVEX_JSON_INSTANCES(template)
