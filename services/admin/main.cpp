// taluvex_admin: the operator's web application.
#include <malloc.h>

#include "admin/service.hpp"

int main() {
  // Every sign-in's scrypt takes a 16 MiB block. With glibc's sliding threshold, the first
  // block freed moves such blocks into the worker threads' arenas, where each thread keeps its
  // own: eight workers would hold 128 MiB on a 512 MB board. A fixed threshold maps every block
  // afresh and gives it back when the derivation ends.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  return taluvex::admin::run();
}
