// The image reading layer, whole.
#pragma once

#include "format/blocks.h"
#include "format/dir.h"
#include "format/fields.h"
#include "format/image.h"
#include "format/inode.h"
#include "format/ops.h"
#include "format/scan.h"
#include "format/super.h"
#include "format/tables.h"
#include "format/versions.h"

namespace depack {


}  // namespace depack
