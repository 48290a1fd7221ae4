// Room for limbs, obtained without throwing so that running out of memory
// is an ordinary failure.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "sealimg/crypto/limbs.h"

using limb_array = std::unique_ptr<limb[]>;

// n limbs (at least one, so that empty numbers still get an array), or null.
inline limb_array new_limbs(std::uint32_t n) { return limb_array(new (std::nothrow) limb[n ? n : 1]); }
