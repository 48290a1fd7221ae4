// Copying one open stream into another through CopyBuf.
#pragma once

#include <cstdio>

#include "types.h"

constexpr INT32 COPY_BUF_SIZE = 2048;

// Results of _FileCopy.
constexpr INT32 COPY_OK = 0;
constexpr INT32 COPY_SHORT_WRITE = 1;
constexpr INT32 COPY_TOO_LARGE = 2;

// Copies pSrcFile to pDstFile until a read returns nothing; *pi4Len gets the
// bytes copied. Stops with COPY_TOO_LARGE before *pi4Len would pass i4Room.
INT32 _FileCopy(FILE* pSrcFile, FILE* pDstFile, INT32* pi4Len, INT32 i4Room);
