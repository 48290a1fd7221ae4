#include "modpare/readelf_listing.h"

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "modpare/exit_status.h"
#include "modpare/fields.h"

namespace {

struct heading {
    const char* text;
    block_kind kind;
};

// Tested in this order; the trailing blank and quote belong to the text.
const heading HEADINGS[] = {
    {"ELF Header:", block_kind::elf_header},
    {"Section Headers:", block_kind::section_headers},
    {"Relocation section ", block_kind::relocation_section},
    {"Symbol table '", block_kind::symbol_table},
};

// The heading that `line` begins with, or null.
const heading* heading_of(const char* line) {
    for (const heading& h : HEADINGS)
        if (strncmp(line, h.text, strlen(h.text)) == 0) return &h;
    return nullptr;
}

const char SECTION_TABLE_LABEL[] = "Start of section headers:";

int elf_header_line(readelf_state& state, const char* line) {
    if (strncmp(line, "Data:", 5) == 0 && strstr(line, "big endian")) {
        printf("big-endian modules are not handled\n");
        return EXIT_BIG_ENDIAN;
    }
    const char* label = strstr(line, SECTION_TABLE_LABEL);
    if (!label) return EXIT_OK;
    const char* p = label + sizeof SECTION_TABLE_LABEL - 1;
    if (*p) p++;
    while (*p == ' ' || *p == '\t') p++;
    // The number ends at the first character that is no digit, so words after it are ignored.
    state.section_table = strtoull(p, nullptr, 0);
    return EXIT_OK;
}

// "[ 1] .text  PROGBITS 00000000 000034 00002c ..." or "[10] .strtab ...".
void section_header_line(char* line, slim_maps& maps) {
    field_list fields = split_fields(line);
    if (fields.empty()) return;
    size_t name_at;
    const char* number_text;
    // A padded "[ 1]" splits into "[" and "1]", which puts the name in field 2; "[10]" stays
    // whole, with the name in field 1. strtol then stops at the closing bracket.
    if (strlen(fields[0]) == 1) {
        if (fields.size() < 2) return;
        number_text = fields[1];
        name_at = 2;
    } else {
        number_text = fields[0] + 1;
        name_at = 1;
    }
    errno = 0;
    long number = strtol(number_text, nullptr, 10);
    // 0: the column titles, the null section and the flag key lines.
    if (number == 0 || errno != 0 || number < INT32_MIN || number > INT32_MAX) return;
    // Name, type, address, offset, size.
    if (fields.size() < name_at + 5) return;
    uint32_t offset, size;
    if (!read_hex32(fields[name_at + 3], offset) || !read_hex32(fields[name_at + 4], size))
        return;
    add_section(maps, int32_t(number), fields[name_at], offset, size);
}

}  // namespace

int readelf_line(readelf_state& state, char* line, slim_maps& maps, module_image& image) {
    g_strchomp(g_strchug(line));
    if (state.skip_next) {
        state.skip_next = false;
        return EXIT_OK;
    }
    if (*line == '\0') {
        state.block_start = true;
        return EXIT_OK;
    }
    // Any other line after an empty one still goes to the current block, and block_start stays set
    // until a heading comes.
    if (const heading* h = state.block_start ? heading_of(line) : nullptr) {
        // Must precede the change of kind and rel_heading, which resets state.rel; otherwise the
        // finished section's sh_size would never be reduced.
        readelf_end(state, image);
        state.kind = h->kind;
        state.block_start = false;
        int status = EXIT_OK;
        if (h->kind == block_kind::relocation_section)
            status = rel_heading(state.rel, line, maps, image, state.section_table);
        // Without the skip, an active relocation block would take the column titles for an entry
        // and fail on the offset match.
        state.skip_next = h->kind == block_kind::section_headers ||
                          h->kind == block_kind::relocation_section;
        return status;
    }
    switch (state.kind) {
    case block_kind::elf_header:
        return elf_header_line(state, line);
    case block_kind::section_headers:
        section_header_line(line, maps);
        return EXIT_OK;
    case block_kind::relocation_section:
        return state.rel.active ? rel_entry(state.rel, line, maps, image) : EXIT_OK;
    case block_kind::symbol_table:
    case block_kind::none:
        break;
    }
    return EXIT_OK;
}

// A repeated call changes nothing, as rel_finish clears the block's active flag.
void readelf_end(readelf_state& state, module_image& image) {
    if (state.kind == block_kind::relocation_section)
        rel_finish(state.rel, image, state.section_table);
}

// The line is trimmed but not split, so the same buffer can still go to readelf_line.
bool opens_block(char* line) {
    g_strchomp(g_strchug(line));
    return heading_of(line) != nullptr;
}
