// Preloaded into a program (LD_PRELOAD) by the admin's load scripts: every connection the
// program opens gets sqlite's own trace, and each statement run is one line of the file named
// by SQL_TRACE ("stmt <sqlite's ns> <sql>"; "open 0 <file>" for each connection). The scripts
// build it with: cc -O2 -shared -fPIC -o sqltrace.so bench/sqltrace.c -ldl -lsqlite3
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int out = -1;

static void put(const char* kind, long long ns, const char* sql) {
  char line[600];
  int n = snprintf(line, sizeof line, "%s %lld %.500s\n", kind, ns, sql);
  if (n > (int)sizeof line - 1) n = (int)sizeof line - 1;
  if (out >= 0) (void)!write(out, line, (size_t)n);
}

static int traced(unsigned type, void* ctx, void* p, void* x) {
  (void)ctx;
  if (type == SQLITE_TRACE_PROFILE) put("stmt", *(sqlite3_int64*)x, sqlite3_sql((sqlite3_stmt*)p));
  return 0;
}

int sqlite3_open_v2(const char* name, sqlite3** db, int flags, const char* vfs) {
  static int (*real)(const char*, sqlite3**, int, const char*);
  if (!real) real = (int (*)(const char*, sqlite3**, int, const char*))dlsym(RTLD_NEXT, "sqlite3_open_v2");
  if (out < 0 && getenv("SQL_TRACE")) out = open(getenv("SQL_TRACE"), O_WRONLY | O_APPEND | O_CREAT, 0644);
  int rc = real(name, db, flags, vfs);
  if (rc == SQLITE_OK && *db) {
    put("open", 0, name);
    sqlite3_trace_v2(*db, SQLITE_TRACE_PROFILE, traced, NULL);
  }
  return rc;
}
