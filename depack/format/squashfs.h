// The image reading layer, whole.
#pragma once

#include "depack/format/blocks.h"
#include "depack/format/dir.h"
#include "depack/format/fields.h"
#include "depack/format/image.h"
#include "depack/format/inode.h"
#include "depack/format/ops.h"
#include "depack/format/scan.h"
#include "depack/format/super.h"
#include "depack/format/tables.h"
#include "depack/format/versions.h"

namespace depack {


}  // namespace depack
