// The FUSE low-level operations of a mounted image: every request that
// reads is served from the image; every one that would change anything
// fails with EROFS.
#pragma once

#include <fuse_lowlevel.h>

namespace depackfs {

// The table handed to fuse_session_new, its user data a mounted_image.
const fuse_lowlevel_ops& mount_operations();

}  // namespace depackfs
