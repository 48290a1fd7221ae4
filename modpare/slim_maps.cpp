#include "modpare/slim_maps.h"

slim_maps::slim_maps()
    : symbols(g_hash_table_new(g_str_hash, g_str_equal)),
      sections(g_hash_table_new(g_str_hash, g_str_equal)),
      names(g_string_chunk_new(NAME_POOL_BLOCK)) {}

// The tables have no destroy functions: names are freed with the pool, and records belong to their
// containers.
slim_maps::~slim_maps() {
    g_hash_table_destroy(symbols);
    g_hash_table_destroy(sections);
    g_string_chunk_free(names);
}

const char* intern_name(slim_maps& maps, const char* name) {
    return g_string_chunk_insert_const(maps.names, name);
}

namespace {

// Marks a name listed with more than one section; no pooled name has it.
char SEVERAL_SECTIONS[] = "";

}  // namespace

void add_symbol_line(slim_maps& maps, const char* name, const char* section, bool plain) {
    auto* symbol = static_cast<symbol_record*>(g_hash_table_lookup(maps.symbols, name));
    const char* pooled_section = intern_name(maps, section);
    if (!symbol) {
        const char* pooled_name = intern_name(maps, name);
        maps.symbol_records.push_back({pooled_name, nullptr, pooled_section});
        symbol = &maps.symbol_records.back();
        g_hash_table_insert(maps.symbols, const_cast<char*>(pooled_name), symbol);
    } else if (symbol->sole_section != pooled_section) {
        // The marker's address equals no pooled name, so a symbol seen in both .text and
        // .init.text stays ambiguous whatever lines follow.
        symbol->sole_section = SEVERAL_SECTIONS;
    }
    if (plain) symbol->section = pooled_section;
}

// Compares addresses, so `section` must be a pooled name, as a section_record's is.
bool defined_only_in(const symbol_record& symbol, const char* section) {
    return symbol.sole_section == section;
}

void add_section(slim_maps& maps, int32_t number, const char* name, uint32_t offset,
                 uint32_t size) {
    const char* pooled_name = intern_name(maps, name);
    bool shared = g_hash_table_lookup(maps.sections, pooled_name) != nullptr;
    maps.section_records.push_back({number, pooled_name, offset, size, shared});
    // A repeated name replaces the earlier record in the table, so lookups get the newest one,
    // which is marked as shared.
    g_hash_table_insert(maps.sections, const_cast<char*>(pooled_name), &maps.section_records.back());
}

const symbol_record* find_symbol(const slim_maps& maps, const char* name) {
    auto* symbol = static_cast<const symbol_record*>(g_hash_table_lookup(maps.symbols, name));
    return symbol && symbol->section ? symbol : nullptr;
}

const section_record* find_section(const slim_maps& maps, const char* name) {
    return static_cast<const section_record*>(g_hash_table_lookup(maps.sections, name));
}
