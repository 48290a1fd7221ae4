// Version 1 has no fragments: nothing to load.
#include "format/tables.h"

void read_fragment_table_1() {}
