// Parts of inode reading shared by every version.
#include "format/inode.h"

const int lookup_type[10] = {0, 0x4000, 0x8000, 0xA000, 0x6000, 0x2000, 0x1000, 0xC000, 0x4000, 0x8000};
