// Rewriting one REL section from its block of the readelf listing: branches
// into the section's own target section are resolved in place, their entries
// and every R_ARM_NONE entry dropped, the kept entries moved forward in one
// pass and the section's sh_size reduced.
#pragma once

#include <cstdint>

#include "modpare/module_image.h"
#include "modpare/slim_maps.h"

constexpr uint32_t REL_ENTRY_SIZE = 8;        // Elf32_Rel: r_offset, r_info
constexpr uint32_t SECTION_HEADER_SIZE = 40;  // Elf32_Shdr
constexpr uint32_t SH_SIZE_AT = 20;           // sh_size within a section header

struct rel_block {
    bool active = false;  // both sections were found; lines rewrite entries
    // The section header's sh_size matched the listing's size. When it does
    // not, the block is still followed entry by entry but changes nothing.
    bool header_ok = false;
    const section_record* rel = nullptr;     // the REL section, e.g. .rel.text
    const section_record* target = nullptr;  // the section it applies to, e.g. .text
    uint64_t read_pos = 0;   // image offset of the next entry to examine
    uint64_t write_pos = 0;  // image offset where the next kept entry goes
};

// Reads a "Relocation section '...'" heading and starts the block. Returns 0,
// or an exit status after printing why when the sections lie outside the image.
int rel_heading(rel_block& block, char* heading, const slim_maps& maps, module_image& image,
                uint64_t section_table);

// Handles the entry line for the entry at the read position. Returns 0, or
// an exit status after printing why.
int rel_entry(rel_block& block, char* line, const slim_maps& maps, module_image& image);

// Closes the block: when entries were dropped, reduces the section's sh_size.
void rel_finish(rel_block& block, module_image& image, uint64_t section_table);
