// Reads the symbol listing of `objdump -wt` into the symbol map.
#pragma once

#include <cstdio>

#include "slim_maps.h"

// Column where a symbol line's section name starts: past the 8-digit value,
// a blank, the seven flag columns and another blank.
constexpr size_t SYMBOL_SECTION_COLUMN = 17;

// Reads the whole listing; true when it held the "SYMBOL TABLE:" line, that
// is, it described the module.
bool read_symbol_listing(FILE* listing, slim_maps& maps);

// One line of the listing after "SYMBOL TABLE:" (without its line feed).
void symbol_line(char* line, slim_maps& maps);
