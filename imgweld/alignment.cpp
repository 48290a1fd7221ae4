#include "alignment.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

INT32 ParseAlignment(const char* szText, INT32* pi4Alignment) {
    const char* p = szText;
    if (*p == '+' || *p == '-') p++;
    int iBase = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        iBase = 16;
        p += 2;
    }
    // strtoll would also take white space, a second sign or a bare "0x".
    if (!*p) return ALIGN_NOT_NUMBER;
    for (const char* q = p; *q; q++)
        if (iBase == 16 ? !isxdigit((unsigned char)*q) : !isdigit((unsigned char)*q))
            return ALIGN_NOT_NUMBER;

    errno = 0;
    long long i8Value = strtoll(p, nullptr, iBase);
    if (szText[0] == '-') i8Value = -i8Value;
    if (errno == ERANGE || i8Value < INT32_MIN || i8Value > INT32_MAX) return ALIGN_OUT_OF_RANGE;
    *pi4Alignment = (INT32)i8Value;
    return ALIGN_OK;
}
