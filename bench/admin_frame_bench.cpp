// Where the admin's requests go: the web frame's resolve over the admin's whole route table, for
// the first row, both ends of the /api/ rows (same handler), the last row and a path that no
// row takes. The table is scanned in order, so these show what a row's place costs. The rest of
// the admin's figures come from bench/admin_frame.sh.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "admin/frame/admin.hpp"
#include "admin/frame/handlers.hpp"
#include "admin/frame/sessions.hpp"
#include "admin/frame/wiring.hpp"
#include "built.hpp"
#include "common/web/app.hpp"

namespace {

namespace admin = taluvex::admin;
namespace web = taluvex::web;

// The admin's table as the program builds it, its templates those of the bench build.
struct Table {
  admin::SessionStore sessions;
  admin::Program program{admin::make_program(
      admin::paths_beside(
          std::filesystem::path(taluvex::testing::built("taluvex_admin")).parent_path()),
      {}, sessions)};
  web::App app{admin::web_settings(sessions)};
  web::Gate gate;

  Table() {
    app.mount_static("/static", program.paths.static_dir);
    admin::add_routes(app, gate, program, admin::all_handlers());
  }
};

const web::App& table() {
  static Table made;
  return made.app;
}

void resolve(benchmark::State& state, const char* method, const char* path, bool routed) {
  const web::App& app = table();
  if ((app.resolve(method, path).route != nullptr) != routed) {
    throw std::logic_error(std::string("unexpected resolution of ") + path);
  }
  for (auto _ : state) benchmark::DoNotOptimize(app.resolve(method, path));
}

BENCHMARK_CAPTURE(resolve, row1_get_root, "GET", "/", true);
BENCHMARK_CAPTURE(resolve, row7_get_api_wan_throughput, "GET", "/api/wan-throughput", true);
BENCHMARK_CAPTURE(resolve, row80_get_api_pulse_finder_state, "GET",
                  "/api/system/pulse-finder-state", true);
BENCHMARK_CAPTURE(resolve, row110_post_wizard_done, "POST", "/wizard/done", true);
BENCHMARK_CAPTURE(resolve, no_row_404, "GET", "/no/such/page", false);

}  // namespace
