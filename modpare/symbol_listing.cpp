#include "modpare/symbol_listing.h"

#include <cstring>

#include "modpare/fields.h"

void symbol_line(char* line, slim_maps& maps) {
    if (strnlen(line, SYMBOL_SECTION_COLUMN + 1) <= SYMBOL_SECTION_COLUMN) return;
    // Section, size and name; a line with a visibility word before the name,
    // or of any other shape, is not a plain symbol line.
    field_list fields = split_fields(line + SYMBOL_SECTION_COLUMN);
    if (fields.size() < 3) return;
    // Every line counts as a definition of its name (the last field), so a
    // name also listed with a visibility word in another section is seen.
    add_symbol_line(maps, fields[fields.size() - 1], fields[0], fields.size() == 3);
}

void symbol_listing_line(symbol_listing& listing, char* line, slim_maps& maps) {
    if (!listing.in_table)
        listing.in_table = strcmp(line, "SYMBOL TABLE:") == 0;
    else if (*line != '\0')
        symbol_line(line, maps);
}
