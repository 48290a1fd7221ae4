// Version 1 has no fragments: nothing to load.
#include "format/tables.h"

namespace depack {

void read_fragment_table_1() {}

}  // namespace depack
