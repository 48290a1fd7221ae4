// The symbol map and the section map, keyed by name, with every name
// interned once in a shared string pool.
#pragma once

#include <glib.h>

#include <cstdint>
#include <deque>

struct symbol_record {
    const char* name;     // pooled
    // pooled; the section column of the name's last plain line (section,
    // size, name) in the objdump listing; null while it has none
    const char* section;
    // pooled; the section every listing line of the name gives, also the
    // lines that carry a visibility word, or a marker when they differ
    const char* sole_section;
};

struct section_record {
    int32_t number;    // index in the section header table
    const char* name;  // pooled
    uint32_t offset;   // file offset of the section's data
    uint32_t size;     // size of the section's data
    bool shared_name;  // another section carries the same name
};

struct slim_maps {
    // name -> symbol_record*, for every name the listing gives; only those
    // with a plain line count as symbols (find_symbol)
    GHashTable* symbols = nullptr;
    GHashTable* sections = nullptr;  // name -> section_record*
    GStringChunk* names = nullptr;   // string pool, blocks of NAME_POOL_BLOCK bytes
    // The records themselves; a deque keeps their addresses fixed.
    std::deque<symbol_record> symbol_records;
    std::deque<section_record> section_records;

    slim_maps();
    ~slim_maps();
    slim_maps(const slim_maps&) = delete;
    slim_maps& operator=(const slim_maps&) = delete;
};

constexpr gsize NAME_POOL_BLOCK = 32768;

// The pooled copy of `name`: equal names give the same pointer.
const char* intern_name(slim_maps& maps, const char* name);

// Notes a symbol listing line that gives `section` for `name`; a plain line
// (no word but section, size and name) also sets the symbol's section, the
// last such line winning.
void add_symbol_line(slim_maps& maps, const char* name, const char* section, bool plain);

// True when every listing line of the symbol gives `section` (a pooled name).
bool defined_only_in(const symbol_record& symbol, const char* section);

// Adds or replaces the record of `name`; a name seen before is marked shared.
void add_section(slim_maps& maps, int32_t number, const char* name, uint32_t offset,
                 uint32_t size);

// The symbol of `name`, when a plain listing line gave it.
const symbol_record* find_symbol(const slim_maps& maps, const char* name);
const section_record* find_section(const slim_maps& maps, const char* name);
