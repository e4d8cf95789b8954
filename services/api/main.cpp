// taluvex_api: the RouterOS API emulator for the sub-vendo boards.
#include "api/service.hpp"

int main() { return taluvex::api::run(); }
