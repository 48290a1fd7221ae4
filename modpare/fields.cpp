#include "fields.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

line_reader::~line_reader() { free(buffer); }

char* next_line(line_reader& reader) {
    ssize_t got = getline(&reader.buffer, &reader.capacity, reader.in);
    if (got < 0) return nullptr;
    if (got > 0 && reader.buffer[got - 1] == '\n') reader.buffer[got - 1] = '\0';
    return reader.buffer;
}

char* next_line(text_lines& lines) {
    if (lines.next == lines.end) return nullptr;
    char* line = lines.next;
    char* feed = static_cast<char*>(memchr(line, '\n', size_t(lines.end - line)));
    if (feed) {
        *feed = '\0';
        lines.next = feed + 1;
    } else {
        lines.next = lines.end;  // the last line, ended by the text's NUL
    }
    return line;
}

field_list split_fields(char* line) {
    field_list fields;
    char* p = line;
    while (fields.count < MAX_FIELDS) {
        p += strspn(p, " \t");
        if (*p == '\0') break;
        fields.field[fields.count++] = p;
        p += strcspn(p, " \t");
        if (*p == '\0') break;
        *p++ = '\0';
    }
    return fields;
}

bool read_hex32(const char* text, uint32_t& value) {
    auto [end, error] = std::from_chars(text, text + strlen(text), value, 16);
    return error == std::errc() && end != text;
}
