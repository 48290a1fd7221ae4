/*
 * Ends the last four values of a table line in place with zero bytes and points the table at them,
 * so the pointers last only as long as the text.
 */
#include "sealimg/vrty/table.h"

#include <cstdio>
#include <new>

#include "sealimg/vrty/read_full.h"

bool vrty_table_cut(char* text, std::size_t n, vrty_table& table) {
    std::size_t space[10];
    int found = 0;
    for (std::size_t i = 0; i < n && found < 10; i++)
        if (text[i] == ' ') space[found++] = i;
    // Ten spaces also mean that n is at least 10, so text[n - 1] below lies inside the text.
    if (found < 10) return false;

    // space[6] is the seventh space: the depth starts one past it and ends where space[7] becomes
    // a zero byte.
    table.hash_depth = text + space[6] + 1;
    table.hash_algorithm = text + space[7] + 1;
    table.hash_sectors = text + space[8] + 1;
    table.verity_hash = text + space[9] + 1;
    text[space[7]] = '\0';
    text[space[8]] = '\0';
    text[space[9]] = '\0';
    // The last character is taken for the newline that ends the line,
    // whatever it is.
    text[n - 1] = '\0';
    return true;
}

int vrty_table_read(const char* path, vrty_table& table) {
    table.text.reset(new (std::nothrow) char[VRTY_TABLE_LEN + 1]());
    if (!table.text) {
        std::fprintf(stderr, "Failed to allocate table string.\n");
        return -1;
    }
    ssize_t n = read_file_start(path, table.text.get(), VRTY_TABLE_LEN, "table file");
    if (n < 0) return -1;
    if (!vrty_table_cut(table.text.get(), static_cast<std::size_t>(n), table)) {
        std::fprintf(stderr, "Table file %s holds fewer than 10 spaces.\n", path);
        return -1;
    }
    return 0;
}
