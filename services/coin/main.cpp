// taluvex_coin: the coin daemon. The GPIO backend is the one this program is linked with.
#include "coin/daemon.hpp"

int main() { return taluvex::coin::run(taluvex::gpio::make_gpio_backend); }
