// Reads the symbol listing of `objdump -wt` into the symbol map.
#pragma once

#include "modpare/slim_maps.h"

// Column where a symbol line's section name starts: past the 8-digit value,
// a blank, the seven flag columns and another blank.
constexpr size_t SYMBOL_SECTION_COLUMN = 17;

struct symbol_listing {
    bool in_table = false;  // the "SYMBOL TABLE:" line was seen: the module is listed
};

// One line of the listing (without its line feed), in order.
void symbol_listing_line(symbol_listing& listing, char* line, slim_maps& maps);

// One line after "SYMBOL TABLE:".
void symbol_line(char* line, slim_maps& maps);
