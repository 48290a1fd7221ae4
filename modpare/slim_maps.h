// The symbol map and the section map, keyed by name, with every name
// interned once in a shared string pool.
#pragma once

#include <glib.h>

#include <cstdint>
#include <deque>

struct symbol_record {
    const char* name;     // pooled
    const char* section;  // pooled; the section column of the objdump listing
};

struct section_record {
    int32_t number;    // index in the section header table
    const char* name;  // pooled
    uint32_t offset;   // file offset of the section's data
    uint32_t size;     // size of the section's data
    bool shared_name;  // another section carries the same name
};

struct slim_maps {
    GHashTable* symbols = nullptr;   // name -> symbol_record*
    GHashTable* sections = nullptr;  // name -> section_record*
    // name -> the one section every listing line of that name gives, or
    // SEVERAL_SECTIONS. Kept apart from the symbol map, which holds only the
    // plain three-field lines, so that no definition of a name goes unseen.
    GHashTable* definitions = nullptr;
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

// Adds or replaces the record of `name` (the last listing line wins).
void add_symbol(slim_maps& maps, const char* name, const char* section);

// Notes that the listing names `section` for `name`.
void note_definition(slim_maps& maps, const char* name, const char* section);

// True when every listing line of `name` gives `section` (a pooled name).
bool defined_only_in(const slim_maps& maps, const char* name, const char* section);

// Adds or replaces the record of `name`; a name seen before is marked shared.
void add_section(slim_maps& maps, int32_t number, const char* name, uint32_t offset,
                 uint32_t size);

const symbol_record* find_symbol(const slim_maps& maps, const char* name);
const section_record* find_section(const slim_maps& maps, const char* name);
