// The sales desk's page groups, each registered by its own file; add_sales_handlers
// (handlers.hpp) calls them all.
#pragma once

#include "admin/frame/handlers.hpp"

namespace taluvex::admin {

void add_voucher_page_handlers(Handlers& handlers);    // vouchers_page.cpp
void add_voucher_issue_handlers(Handlers& handlers);   // vouchers_issue.cpp
void add_voucher_extend_handlers(Handlers& handlers);  // vouchers_extend.cpp
void add_voucher_print_handlers(Handlers& handlers);   // vouchers_print.cpp
void add_rate_handlers(Handlers& handlers);            // rates.cpp
void add_sales_page_handlers(Handlers& handlers);      // sales.cpp
void add_audit_page_handlers(Handlers& handlers);      // audit_page.cpp
void add_collection_handlers(Handlers& handlers);      // collections.cpp
void add_sales_sync_handlers(Handlers& handlers);      // sales/sync.cpp

}  // namespace taluvex::admin
