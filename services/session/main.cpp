// taluvex_session: the accounting daemon.
#include "session/daemon.hpp"

int main() { return taluvex::session::run(); }
