// taluvex_admin: the operator's web application. The GPIO backend is the one this program
// is linked with.
#include <malloc.h>

#include "admin/hardware/gpio_tools.hpp"
#include "admin/service.hpp"

int main() {
  // Every sign-in's scrypt takes a 16 MiB block. With glibc's sliding threshold, the first
  // block freed moves such blocks into the worker threads' arenas, where each thread keeps its
  // own: eight workers would hold 128 MiB on a 512 MB board. A fixed threshold maps every block
  // afresh and gives it back when the derivation ends.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  // A fixed threshold also leaves the trim threshold at 128 KiB: each free of a poll's answer
  // at an arena's top (a quarter of a megabyte for a thousand clients' traffic, 70 KB for the
  // pulse finder's state) would hand its pages back, and the next answer would fault them in
  // again, a page at a time. An arena keeps up to 4 MiB free at its top, room for the answers
  // a busy worker has in flight.
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  taluvex::admin::gpio_tools::use_backend(taluvex::gpio::make_gpio_backend);
  return taluvex::admin::run();
}
