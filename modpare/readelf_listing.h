// Reads the listing of `readelf -WrhS` block by block (ELF header, section
// headers, relocation sections) and rewrites the output image as it goes.
#pragma once

#include <cstdint>

#include "modpare/module_image.h"
#include "modpare/rel_rewrite.h"
#include "modpare/slim_maps.h"

enum class block_kind { none, elf_header, section_headers, relocation_section, symbol_table };

struct readelf_state {
    block_kind kind = block_kind::none;
    bool block_start = true;   // after an empty line (or at the start): look for a heading
    bool skip_next = false;    // the column titles that follow some headings
    uint64_t section_table = 0;  // file offset of the section header table
    rel_block rel;
};

// One raw listing line (without its line feed; it is trimmed in place).
// Returns 0, or an exit status after printing why.
int readelf_line(readelf_state& state, char* line, slim_maps& maps, module_image& image);

// The end of the current block, at a new heading or at the end of the
// listing: finishes a relocation block still open.
void readelf_end(readelf_state& state, module_image& image);

// Trims `line` in place, as readelf_line does, and tells whether it begins
// with one of the block headings.
bool opens_block(char* line);
