// Reading listing lines and splitting them into fields.
#pragma once

#include <cstddef>
#include <cstdint>

// Splitting a line stops after this many fields.
constexpr size_t MAX_FIELDS = 32;

// Lines of a listing held in memory, split in place.
struct text_lines {
    char* next;  // start of the next line
    char* end;   // end of the text, where a NUL follows (as in a std::string)
};

// The next line with its line feed replaced by a NUL, or null at the end.
char* next_line(text_lines& lines);

// The fields of one line, pointing into the line itself. A fixed array: a
// listing has one line per relocation, and this keeps the heap out of it.
struct field_list {
    char* field[MAX_FIELDS];
    size_t count = 0;

    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    char* operator[](size_t i) const { return field[i]; }
};

// Splits `line` in place at blanks and tabs (the separators become NULs);
// stops after MAX_FIELDS fields.
field_list split_fields(char* line);

// Reads an unsigned 32-bit hexadecimal number from the start of `text`;
// false when no digit is there or it does not fit.
bool read_hex32(const char* text, uint32_t& value);
