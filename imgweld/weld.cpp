#include "weld.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "file_copy.h"

static UINT8 WriteBuf[2048];

static void PrintUsage(const char* szProgram) {
    printf("Usage: %s -k -r -a -o\n", szProgram);
    printf("\t -k [kernel] kernel path and file name\n");
    printf("\t -r [ramdisk] ramdisk file name\n");
    printf("\t -a [alignment] alignment byte count\n");
    printf("\t -o [output] output binary path and file name\n\n");
}

// Length of an open regular file, or -1 when it is something else (a pipe,
// a device) whose length is only known by reading it.
static int64_t StreamLength(FILE* pFile) {
    struct stat st;
    if (fstat(fileno(pFile), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

// An input must be something a read can go through: a regular file or a
// stream (pipe, device, socket). A directory opens for reading, but every
// read of it fails, which would pass for an empty input.
static bool IsReadableKind(const struct stat& st) {
    return !S_ISDIR(st.st_mode);
}

static bool IsSameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Checks an input by what stat or fstat gave for it (st): its kind, and that
// it is not the output (pOutputSt, when the output exists). Returns 0, or 1 after
// printing why the run cannot go on.
static INT32 CheckInput(const char* szPath, const struct stat& st, const char* szOutput,
                        const struct stat* pOutputSt) {
    if (!IsReadableKind(st)) {
        printf("Input %s is not a regular file or a stream!!\n", szPath);
        return 1;
    }
    if (pOutputSt && IsSameFile(st, *pOutputSt)) {
        printf("Output file %s is the same file as %s!!\n", szOutput, szPath);
        return 1;
    }
    return 0;
}

// Refuses, before the output is opened for writing (which empties it), an
// input that cannot be read or that is the output itself. An input that
// cannot be looked up is left to its open, which reports it.
static INT32 CheckPaths(const char* szKernel, const char* szRamdisk, const char* szOutput) {
    struct stat stOutput;
    const struct stat* pOutputSt = stat(szOutput, &stOutput) == 0 ? &stOutput : nullptr;
    for (const char* szPath : {szKernel, szRamdisk}) {
        struct stat st;
        if (szPath && stat(szPath, &st) == 0 && CheckInput(szPath, st, szOutput, pOutputSt) != 0)
            return 1;
    }
    return 0;
}

// The same checks on an input once it is open, against the open output, so
// that a path changed since CheckPaths cannot slip through.
static INT32 CheckOpenInput(FILE* pFile, const char* szPath, FILE* pOutputFile, const char* szOutput) {
    struct stat st, stOutput;
    if (fstat(fileno(pFile), &st) != 0 || fstat(fileno(pOutputFile), &stOutput) != 0) {
        printf("open file %s error!!\n", szPath);
        return 1;
    }
    return CheckInput(szPath, st, szOutput, &stOutput);
}

// Writes i4FFCount bytes of 0xFF, as many WriteBuf-sized writes as it takes.
// Returns the bytes written.
static INT32 FillFF(FILE* pOutputFile, INT32 i4FFCount) {
    INT32 i4WCnt = 0;
    while (i4WCnt < i4FFCount) {
        INT32 i4Chunk = i4FFCount - i4WCnt;
        if (i4Chunk > (INT32)sizeof WriteBuf) i4Chunk = sizeof WriteBuf;
        memset(WriteBuf, 0xFF, i4Chunk);
        INT32 i4Done = (INT32)fwrite(WriteBuf, 1, i4Chunk, pOutputFile);
        i4WCnt += i4Done;
        if (i4Done != i4Chunk) return i4WCnt;
    }
    // A buffered write that cannot reach the file fails the fill, not a later step.
    return fflush(pOutputFile) == 0 ? i4WCnt : 0;
}

// Appends i4FFCount bytes of 0xFF at *pi4Index, refusing before the output
// would reach 2 GiB. Returns 0 on success, 1 after printing the failure.
static INT32 AppendFill(FILE* pOutputFile, const char* szOutput, INT32 i4FFCount, INT32* pi4Index) {
    if (*pi4Index > OUTPUT_LIMIT - i4FFCount) {
        printf("Fill 0xFF to %s fail: output would reach 2 GiB!!\n", szOutput);
        return 1;
    }
    INT32 i4WCnt = FillFF(pOutputFile, i4FFCount);
    if (i4WCnt != i4FFCount) {
        printf("Fill 0xFF to %s fail!!\n", szOutput);
        return 1;
    }
    *pi4Index += i4WCnt;
    return 0;
}

// Copies one input to the output, refusing before the output would reach 2 GiB.
// Returns 0 on success, 1 after printing the failure.
static INT32 AppendFile(FILE* pSrcFile, FILE* pOutputFile, const char* szPath, INT32* pi4Index) {
    INT32 i4Room = (INT32)(OUTPUT_LIMIT - *pi4Index);
    int64_t i8Len = StreamLength(pSrcFile);
    INT32 i4Len = 0;
    INT32 i4Copy = i8Len > i4Room ? COPY_TOO_LARGE : _FileCopy(pSrcFile, pOutputFile, &i4Len, i4Room);
    if (i4Copy == COPY_TOO_LARGE) {
        printf("File %s too large: output would reach 2 GiB!!\n", szPath);
        return 1;
    }
    // _FileCopy stops at a failed read as at the end of the file: tell them apart.
    if (i4Copy == COPY_OK && ferror(pSrcFile)) {
        printf("Read %s file error!!\n", szPath);
        return 1;
    }
    // A buffered write that cannot reach the file is a short write of this copy.
    if (i4Copy == COPY_OK && fflush(pOutputFile) != 0) i4Copy = COPY_SHORT_WRITE;
    if (i4Copy == COPY_SHORT_WRITE) {
        printf("Copy %s file error!!\n", szPath);
        return 1;
    }
    *pi4Index += i4Len;
    return 0;
}

INT32 ScanArgs(int argc, char* argv[], WeldArgs* pArgs) {
    if (argc < 2) {
        PrintUsage(argv[0]);
        return 1;
    }
    // The last argument is only ever the value of the option before it.
    for (int i = 1; i < argc - 1; i++) {
        if (argv[i][0] != '-') continue;
        switch (argv[i][1]) {
            case 'a':
            case 'A':
                pArgs->i4Alignment = (INT32)strtol(argv[++i], nullptr, 10);
                break;
            case 'k':
            case 'K':
                pArgs->szKernel = argv[++i];
                break;
            case 'o':
            case 'O':
                pArgs->szOutput = argv[++i];
                break;
            case 'r':
            case 'R':
                pArgs->szRamdisk = argv[++i];
                break;
            default:
                PrintUsage(argv[0]);
                return 1;
        }
    }
    if (!pArgs->szKernel || !pArgs->szOutput) {
        PrintUsage(argv[0]);
        return 1;
    }
    return 0;
}

INT32 imgweld_main(int argc, char* argv[]) {
    WeldArgs args;
    INT32 i4Index = 0;
    INT32 i4FFCount = 0;
    INT32 i4Align = 0;
    INT32 i4Ret = 1;
    FILE* pKernelFile = nullptr;
    FILE* pRamdiskFile = nullptr;
    FILE* pOutputFile = nullptr;

    if (ScanArgs(argc, argv, &args) != 0) return 1;
    const char* szKernel = args.szKernel;
    const char* szRamdisk = args.szRamdisk;
    const char* szOutput = args.szOutput;
    const INT32 i4Alignment = args.i4Alignment;

    // The fill divides by the alignment: refuse 0, negative and non-numeric values.
    if (i4Alignment <= 0) {
        printf("Alignment %d is invalid: it must be 1 or more!!\n", i4Alignment);
        return 1;
    }

    printf("Alignment: %d\n", i4Alignment);
    i4Index = 0;

    if (CheckPaths(szKernel, szRamdisk, szOutput) != 0) goto ErrHandle;
    pOutputFile = fopen(szOutput, "wb");
    if (!pOutputFile) {
        printf("open file %s error!!\n", szOutput);
        goto ErrHandle;
    }
    pKernelFile = fopen(szKernel, "rb");
    if (!pKernelFile) {
        printf("open file %s error!!\n", szKernel);
        goto ErrHandle;
    }
    if (CheckOpenInput(pKernelFile, szKernel, pOutputFile, szOutput) != 0) goto ErrHandle;
    if (AppendFile(pKernelFile, pOutputFile, szKernel, &i4Index) != 0) goto ErrHandle;

    // Fill to a multiple of 4, silently, then to a multiple of the alignment.
    i4Align = i4Index % 4;
    if (i4Align != 0) {
        i4FFCount = 4 - i4Align;
        if (AppendFill(pOutputFile, szOutput, i4FFCount, &i4Index) != 0) goto ErrHandle;
    }
    i4Align = i4Index % i4Alignment;
    if (i4Align != 0) {
        i4FFCount = i4Alignment - i4Align;
        if (AppendFill(pOutputFile, szOutput, i4FFCount, &i4Index) != 0) goto ErrHandle;
        printf("Padding 0xFF at offset: 0x%x, size: 0x%x\n", i4Index - i4FFCount, i4FFCount);
    }

    if (szRamdisk) {
        pRamdiskFile = fopen(szRamdisk, "rb");
        if (!pRamdiskFile) {
            printf("open file %s error!!\n", szRamdisk);
            goto ErrHandle;
        }
        if (CheckOpenInput(pRamdiskFile, szRamdisk, pOutputFile, szOutput) != 0) goto ErrHandle;
        if (AppendFile(pRamdiskFile, pOutputFile, szRamdisk, &i4Index) != 0) goto ErrHandle;
    }
    printf("Pack file %s OK, file size = %d\n", szOutput, i4Index);
    i4Ret = 0;

ErrHandle:
    if (pKernelFile) fclose(pKernelFile);
    if (pRamdiskFile) fclose(pRamdiskFile);
    if (pOutputFile) fclose(pOutputFile);
    return i4Ret;
}
