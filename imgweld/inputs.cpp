#include "inputs.h"

#include <cerrno>
#include <cstring>

#include "reason.h"

bool IsStandardInput(const char* szPath) { return strcmp(szPath, "-") == 0; }

INT32 OpenInput(const char* szPath, FILE** ppFile) {
    struct stat st;
    // Standard input is open already, unless the caller closed it.
    FILE* pFile = IsStandardInput(szPath) ? (fstat(0, &st) == 0 ? stdin : nullptr) : fopen(szPath, "rb");
    if (!pFile) {
        int iErr = errno;
        printf("open file %s error!!\n", szPath);
        PrintReason(iErr);
        return 1;
    }
    *ppFile = pFile;
    return 0;
}

INT32 CheckInput(FILE* pFile, const char* szPath, const char* szOutput, const struct stat* pOutputSt) {
    struct stat st;
    if (fstat(fileno(pFile), &st) != 0) {
        int iErr = errno;
        printf("open file %s error!!\n", szPath);
        PrintReason(iErr);
        return 1;
    }
    // A directory opens for reading, but every read of it fails.
    if (S_ISDIR(st.st_mode)) {
        printf("Input %s is not a regular file or a stream!!\n", szPath);
        return 1;
    }
    if (pOutputSt && st.st_dev == pOutputSt->st_dev && st.st_ino == pOutputSt->st_ino) {
        printf("Output file %s is the same file as %s!!\n", szOutput, szPath);
        return 1;
    }
    return 0;
}
