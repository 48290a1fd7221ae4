#include "weld.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "alignment.h"
#include "file_copy.h"
#include "inputs.h"
#include "new_output.h"
#include "program_info.h"
#include "reason.h"

static UINT8 WriteBuf[2048];

// Length of an open regular file, or -1 when it is something else (a pipe,
// a device) whose length is only known by reading it.
static int64_t StreamLength(FILE* pFile) {
    struct stat st;
    if (fstat(fileno(pFile), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

// Writes i4FFCount bytes of 0xFF, as many WriteBuf-sized writes as it takes.
// Returns the bytes written; errno tells why when they fall short.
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
        int iErr = errno;
        printf("Fill 0xFF to %s fail!!\n", szOutput);
        PrintReason(iErr);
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
    errno = 0;
    INT32 i4Copy = i8Len > i4Room ? COPY_TOO_LARGE : _FileCopy(pSrcFile, pOutputFile, &i4Len, i4Room);
    int iErr = errno;
    if (i4Copy == COPY_TOO_LARGE) {
        printf("File %s too large: output would reach 2 GiB!!\n", szPath);
        return 1;
    }
    // _FileCopy stops at a failed read as at the end of the file: tell them apart.
    if (i4Copy == COPY_OK && ferror(pSrcFile)) {
        printf("Read %s file error!!\n", szPath);
        PrintReason(iErr);
        return 1;
    }
    // A buffered write that cannot reach the file is a short write of this copy.
    if (i4Copy == COPY_OK && fflush(pOutputFile) != 0) {
        i4Copy = COPY_SHORT_WRITE;
        iErr = errno;
    }
    if (i4Copy == COPY_SHORT_WRITE) {
        printf("Copy %s file error!!\n", szPath);
        PrintReason(iErr);
        return 1;
    }
    *pi4Index += i4Len;
    return 0;
}

// Checks what the scan accepted before anything is opened. Returns 0, or 1
// after printing why the run cannot go on.
static INT32 CheckArgs(const WeldArgs& args, INT32* pi4Alignment) {
    if (args.szAlignment) {
        INT32 i4Parse = ParseAlignment(args.szAlignment, pi4Alignment);
        if (i4Parse == ALIGN_NOT_NUMBER) {
            printf("Alignment %s is not a number!!\n", args.szAlignment);
            return 1;
        }
        if (i4Parse == ALIGN_OUT_OF_RANGE) {
            printf("Alignment %s is out of range: it must be 1 to %d!!\n", args.szAlignment, INT32_MAX);
            return 1;
        }
    }
    // The fill divides by the alignment.
    if (*pi4Alignment <= 0) {
        printf("Alignment %d is invalid: it must be 1 or more!!\n", *pi4Alignment);
        return 1;
    }
    if (args.szRamdisk && IsStandardInput(args.szKernel) && IsStandardInput(args.szRamdisk)) {
        printf("Only one of the kernel and the ramdisk can be read from standard input!!\n");
        return 1;
    }
    return 0;
}

INT32 imgweld_main(int argc, char* argv[]) {
    WeldArgs args;
    NewOutput output;
    INT32 i4Alignment = 2048;
    INT32 i4Index = 0;
    INT32 i4FFCount = 0;
    INT32 i4Align = 0;
    INT32 i4Ret = 1;
    FILE* pKernelFile = nullptr;
    FILE* pRamdiskFile = nullptr;
    FILE* pOutputFile = nullptr;
    struct stat stOutput;
    const struct stat* pOutputSt = nullptr;

    switch (long_request_of(argc, argv)) {
        case long_request::help:
            PrintUsage(argv[0]);
            return 0;
        case long_request::version:
            fputs(version_line("imgweld").c_str(), stdout);
            return 0;
        case long_request::none:
            break;
    }
    if (ScanArgs(argc, argv, &args) != 0) return 1;
    if (CheckArgs(args, &i4Alignment) != 0) return 1;
    const char* szKernel = args.szKernel;
    const char* szRamdisk = args.szRamdisk;
    const char* szOutput = args.szOutput;

    printf("Alignment: %d\n", i4Alignment);
    i4Index = 0;

    // Every input is open and checked before the output is touched.
    if (stat(szOutput, &stOutput) == 0) pOutputSt = &stOutput;
    if (OpenInput(szKernel, &pKernelFile) != 0) goto ErrHandle;
    if (CheckInput(pKernelFile, szKernel, szOutput, pOutputSt) != 0) goto ErrHandle;
    if (szRamdisk) {
        if (OpenInput(szRamdisk, &pRamdiskFile) != 0) goto ErrHandle;
        if (CheckInput(pRamdiskFile, szRamdisk, szOutput, pOutputSt) != 0) goto ErrHandle;
    }
    if (OpenNewOutput(szOutput, &output) != 0) {
        int iErr = errno;
        printf("open file %s error!!\n", szOutput);
        PrintReason(iErr);
        goto ErrHandle;
    }
    pOutputFile = output.pFile;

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

    if (pRamdiskFile && AppendFile(pRamdiskFile, pOutputFile, szRamdisk, &i4Index) != 0) goto ErrHandle;

    if (CommitNewOutput(&output) != 0) {
        int iErr = errno;
        printf("Save %s file error!!\n", szOutput);
        PrintReason(iErr);
        goto ErrHandle;
    }
    printf("Pack file %s OK, file size = %d\n", szOutput, i4Index);
    i4Ret = 0;

ErrHandle:
    if (pKernelFile) fclose(pKernelFile);
    if (pRamdiskFile) fclose(pRamdiskFile);
    // Closes the output, and removes the new file of a run that failed.
    DiscardNewOutput(&output);
    return i4Ret;
}
