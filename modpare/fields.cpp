#include "fields.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

line_reader::~line_reader() { free(buffer); }

char* next_line(line_reader& reader) {
    ssize_t got = getline(&reader.buffer, &reader.capacity, reader.in);
    if (got < 0) return nullptr;
    if (got > 0 && reader.buffer[got - 1] == '\n') reader.buffer[got - 1] = '\0';
    return reader.buffer;
}

std::vector<char*> split_fields(char* line) {
    std::vector<char*> fields;
    char* p = line;
    while (fields.size() < MAX_FIELDS) {
        p += strspn(p, " \t");
        if (*p == '\0') break;
        fields.push_back(p);
        p += strcspn(p, " \t");
        if (*p == '\0') break;
        *p++ = '\0';
    }
    return fields;
}

bool read_u32(const char* text, int base, uint32_t& value) {
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text, &end, base);
    if (end == text || errno != 0 || v > 0xFFFFFFFFull || *text == '-') return false;
    value = static_cast<uint32_t>(v);
    return true;
}
