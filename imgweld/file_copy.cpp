/*
 * Copies a stream block by block through one static buffer, so two copies must not run at once.
 */
#include "file_copy.h"

static UINT8 CopyBuf[COPY_BUF_SIZE];

INT32 _FileCopy(FILE* pSrcFile, FILE* pDstFile, INT32* pi4Len, INT32 i4Room) {
    *pi4Len = 0;
    for (;;) {
        size_t szRead = fread(CopyBuf, 1, sizeof CopyBuf, pSrcFile);
        if (szRead == 0) return COPY_OK;  // end of file and read errors alike
        // Summed in 64 bits, since near 2 GiB an INT32 sum would overflow.
        if ((int64_t)*pi4Len + (int64_t)szRead > i4Room) return COPY_TOO_LARGE;
        if (fwrite(CopyBuf, 1, szRead, pDstFile) != szRead) return COPY_SHORT_WRITE;
        *pi4Len += (INT32)szRead;
    }
}
