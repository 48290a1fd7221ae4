// Reading listing lines and splitting them into fields.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

// Splitting a line stops after this many fields.
constexpr size_t MAX_FIELDS = 32;

// Reads whole lines of any length from a tool's output, so that a long line
// is never taken for several lines.
struct line_reader {
    FILE* in = nullptr;
    char* buffer = nullptr;  // owned; grown by getline
    size_t capacity = 0;

    explicit line_reader(FILE* f) : in(f) {}
    ~line_reader();
    line_reader(const line_reader&) = delete;
    line_reader& operator=(const line_reader&) = delete;
};

// The next line with one trailing line feed removed, or null at the end.
// The text stays valid and writable until the next call.
char* next_line(line_reader& reader);

// Splits `line` in place at blanks and tabs (the separators become NULs) and
// returns at most MAX_FIELDS fields.
std::vector<char*> split_fields(char* line);

// Reads an unsigned 32-bit number in `base` (0: C prefix rules) from the
// start of `text`; false when no digit is there or it does not fit.
bool read_u32(const char* text, int base, uint32_t& value);
