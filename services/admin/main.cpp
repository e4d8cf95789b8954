// taluvex_admin: the operator's web application. The GPIO backend is the one this program
// is linked with.
#include <malloc.h>

#include "admin/gpio_tools.hpp"
#include "admin/service.hpp"

int main() {
  // Every sign-in's scrypt takes a 16 MiB block. With glibc's sliding threshold, the first
  // block freed moves such blocks into the worker threads' arenas, where each thread keeps its
  // own: eight workers would hold 128 MiB on a 512 MB board. A fixed threshold maps every block
  // afresh and gives it back when the derivation ends.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  // Fixing that threshold also fixes the trim threshold at its 128 KiB default: a thread that
  // frees a large answer (the pulse finder's state is 70 KB, polled every second by each open
  // tools page) hands the memory back and faults it in again for the next one, and the page
  // faults cost more than the answer. Each arena may keep up to 1 MiB free at its top instead.
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  taluvex::admin::gpio_tools::use_backend(taluvex::gpio::make_gpio_backend);
  return taluvex::admin::run();
}
