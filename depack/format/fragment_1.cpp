// Version 1 has no fragments: nothing to load.
#include "depack/format/tables.h"

namespace depack {

fatal read_fragment_table_1(image&) { return {}; }

}  // namespace depack
