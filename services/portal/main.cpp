// taluvex_portal: the captive portal.
#include "portal/service.hpp"

int main() { return taluvex::portal::run(); }
