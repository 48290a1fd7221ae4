#include "modpare/fields.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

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

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Plain loops rather than strspn and strcspn: a listing line has a few short
// fields, and one call per field cost more than the scan itself.
field_list split_fields(char* line) {
    field_list fields;
    char* p = line;
    while (fields.count < MAX_FIELDS) {
        while (is_blank(*p)) p++;
        if (*p == '\0') break;
        fields.field[fields.count++] = p;
        while (*p != '\0' && !is_blank(*p)) p++;
        if (*p == '\0') break;
        *p++ = '\0';
    }
    return fields;
}

bool read_hex32(const char* text, uint32_t& value) {
    auto [end, error] = std::from_chars(text, text + strlen(text), value, 16);
    return error == std::errc() && end != text;
}
