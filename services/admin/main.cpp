// taluvex_admin: the operator's web application. The GPIO backend is the one this program
// is linked with.
#include "admin/gpio_tools.hpp"
#include "admin/service.hpp"

int main() {
  taluvex::admin::gpio_tools::use_backend(taluvex::gpio::make_gpio_backend);
  return taluvex::admin::run();
}
