// taluvex_admin: the operator's web application.
#include "admin/service.hpp"

int main() { return taluvex::admin::run(); }
