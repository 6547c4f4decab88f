// orvik-killed-writer-helper DATABASE: rewrites every value of the column `v` of table `t` of
// DATABASE inside one transaction, with so small a page cache that changed pages reach the file
// before the commit, and then kills itself with SIGKILL: the file is left changed beside a hot
// journal, as a program killed in the middle of a write leaves it.
#include <sqlite3.h>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: orvik-killed-writer-helper DATABASE\n", stderr);
        return 2;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    char* error = nullptr;
    if (sqlite3_exec(db,
                     "PRAGMA journal_mode = DELETE; PRAGMA cache_size = 2; BEGIN IMMEDIATE; "
                     "UPDATE t SET v = randomblob(length(v));",
                     nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "%s\n", error ? error : "failed");
        return 2;
    }
    std::raise(SIGKILL);
    return 3;
}
