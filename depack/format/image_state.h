// The image being read: the one owner of the reading layer's process-wide
// state (where the image begins in its file, superblock, byte order, version
// column, id, fragment, inode and directory tables).
#pragma once

#include "report/fatal.h"

namespace depack {

// Clears everything the reading layer holds about an image, as at program
// start, so that the next image read in this process sees nothing of the
// previous one. The image descriptor is left as it is.
void reset_image_state();

// Loads the tables of the image read_super recognised, in a run's order:
// the uid/gid table, the fragment table (through s_ops), the inode table and
// the directory table. A table that cannot be loaded fails the run with
// its loader's failure.
fatal load_image_tables();

}  // namespace depack
