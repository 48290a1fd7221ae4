/*
 * Checks the characters by hand first, so that strtoll sees only digits of the chosen base,
 * without sign or prefix.
 */
#include "imgweld/alignment.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

alignment_status parse_alignment(const char* text, std::int32_t& alignment) {
    const char* p = text;
    if (*p == '+' || *p == '-') p++;
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    // strtoll would also take white space, a second sign or a bare "0x".
    if (!*p) return alignment_status::not_number;
    for (const char* q = p; *q; q++) {
        const int c = static_cast<unsigned char>(*q);
        if (base == 16 ? !std::isxdigit(c) : !std::isdigit(c)) return alignment_status::not_number;
    }

    // strtoll sets errno on overflow but never clears it.
    errno = 0;
    long long value = std::strtoll(p, nullptr, base);
    // The sign is applied after the conversion: "-0x80000000" is read as 2147483648, then becomes
    // -2147483648, which still fits.
    if (text[0] == '-') value = -value;
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return alignment_status::out_of_range;
    alignment = static_cast<std::int32_t>(value);
    return alignment_status::ok;
}
