// taluvex_pppoe: the PPPoE subscriber service's supervisor.
#include "pppoe/supervisor.hpp"

int main() { return taluvex::pppoe::run(); }
