// -offset and -scan: finding the image inside a larger file.
#include "depack/cli/offset.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "depack/format/image.h"
#include "depack/format/scan.h"

namespace depack {

namespace {

constexpr uint64_t LARGEST_POSITION = static_cast<uint64_t>(INT64_MAX);

// Gives -1 for a character that is no digit in `base`: 'a' is worked out as 10, which passes in
// base 16 and is refused in base 10. The terminating null also gives -1, which ends the digit loop
// in parse_offset.
int digit_value(char c, unsigned base) {
    int v = c >= '0' && c <= '9' ? c - '0'
          : c >= 'a' && c <= 'f' ? c - 'a' + 10
          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                 : -1;
    return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

// A shift of 0 means no suffix; the character is then left in place for parse_offset's end-of-text
// check.
unsigned suffix_shift(char c) {
    switch (c) {
    case 'K': case 'k': return 10;
    case 'M': case 'm': return 20;
    case 'G': case 'g': return 30;
    default: return 0;
    }
}

}  // namespace

// The order of the last three checks decides which answer wins: malformed text is not a number
// even when it is also negative or too large, and a negative number is negative however many
// digits it has. *bytes is left alone unless the result is `bytes`.
offset_value parse_offset(const char* text, uint64_t* bytes) {
    if (strcmp(text, "auto") == 0) return offset_value::automatic;
    // The sign is only noted here, so that "-5" reads as negative but "-x" as not a number.
    bool negative = text[0] == '-';
    const char* p = negative ? text + 1 : text;
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    // At least one digit is required: "0x" and "K" alone end here.
    if (digit_value(*p, base) < 0) return offset_value::not_number;
    uint64_t value = 0;
    bool overflow = false;
    for (; digit_value(*p, base) >= 0; p++) {
        unsigned d = static_cast<unsigned>(digit_value(*p, base));
        // Tested before multiplying, so the product cannot wrap. In base 10 with d = 7 the limit
        // is 922337203685477580, so 9223372036854775807 is still accepted; with d = 8 it is one
        // less and the flag is set. The loop goes on after that, to find out whether the rest is
        // well formed.
        if (value > (LARGEST_POSITION - d) / base) overflow = true;
        else value = value * base + d;
    }
    unsigned shift = suffix_shift(*p);
    if (shift != 0) {
        p++;
        // For K the limit is 2^53 - 1, the largest value that can be shifted by 10 without passing
        // LARGEST_POSITION.
        if (value > LARGEST_POSITION >> shift) overflow = true;
        else value <<= shift;
    }
    if (*p != '\0') return offset_value::not_number;
    if (negative) return offset_value::negative;
    if (overflow) return offset_value::too_large;
    *bytes = value;
    return offset_value::bytes;
}

fallible<offset_option> read_offset_option(int argc, char* argv[], int i) {
    if (i >= argc) return {{}, fatal::plain("%s: -offset missing offset\n", argv[0])};
    offset_option option;
    option.given = 1;
    // "4K" gives given = 1, automatic = 0 and bytes = 4096.
    switch (parse_offset(argv[i], &option.bytes)) {
    case offset_value::bytes:
        return {option, {}};
    case offset_value::automatic:
        option.automatic = 1;
        return {option, {}};
    case offset_value::not_number:
        return {option, fatal::plain("%s: -offset %s is not a number of bytes or auto\n", argv[0], argv[i])};
    case offset_value::negative:
        return {option, fatal::plain("%s: -offset %s is negative\n", argv[0], argv[i])};
    case offset_value::too_large:
        break;
    }
    return {option, fatal::plain("%s: -offset %s is too large\n", argv[0], argv[i])};
}

fallible<uint64_t> place_image(int fd, const char* program, const char* name, const offset_option& option) {
    if (!option.given) return {0, {}};
    if (!option.automatic) {
        // Seeking to the end also measures block devices.
        off_t end = lseek(fd, 0, SEEK_END);
        // A failed seek counts as size 0, so that only offset 0 passes the check below.
        uint64_t size = end < 0 ? 0 : static_cast<uint64_t>(end);
        if (option.bytes > size)
            return {0, fatal::plain("%s: -offset %llu (0x%llx) lies past the end of %s (%llu bytes)\n", program,
                                static_cast<unsigned long long>(option.bytes),
                                static_cast<unsigned long long>(option.bytes), name,
                                static_cast<unsigned long long>(size))};
        return {option.bytes, {}};
    }
    // The first whole image; an image cut short is named only when the
    // file holds no whole one.
    super_search search;
    search.cut_short_too = true;
    found_super found;
    found_super first_cut_short;
    // From here on 1 means an image was found, 0 that the search reached its end, and -1 that it
    // failed.
    int result = start_search(search, fd) ? 0 : -1;
    // Steps over images cut short, setting result back to 0 to keep searching. With one cut short
    // at 0 and a whole one at 4096, the loop ends with result 1 and offset 4096.
    while (result == 0 && (result = next_super(search, &found)) == 1 && found.cut_short) {
        // The kept record's own cut_short member tells whether one has been kept yet.
        if (!first_cut_short.cut_short) first_cut_short = found;
        result = 0;
    }
    if (result == 0 && first_cut_short.cut_short)
        return {0, cut_short(name, first_cut_short.offset, first_cut_short.bytes_used, first_cut_short.present)};
    if (result == 0) return {0, fatal::plain("Can't find a SQUASHFS superblock on %s\n", name)};
    if (result != 1) return {0, fatal::reported()};  // the failed read is reported
    fprintf(stderr, "Found a squashfs image at offset %llu (0x%llx)\n",
            static_cast<unsigned long long>(found.offset),
            static_cast<unsigned long long>(found.offset));
    return {found.offset, {}};
}

int scan_image_file(int fd, const char* name) {
    super_search search;
    search.cut_short_too = true;
    if (!start_search(search, fd)) return 1;
    found_super found;
    int result;
    int count = 0;
    // A failure partway leaves the lines already printed in place, but the status becomes 1.
    while ((result = next_super(search, &found)) == 1) {
        char compressor[32] = "";
        if (found.compression != 0)
            snprintf(compressor, sizeof compressor, ", %s compressed",
                     compression_name(found.compression));
        // An image cut short is named as such; its variants are not probed.
        char remark[96];
        // `remark` is filled only in this case, and the printf below reads it only in this case.
        if (found.cut_short)
            snprintf(remark, sizeof remark, ", cut short: %llu of its bytes are present",
                     static_cast<unsigned long long>(found.present));
        printf("offset %llu (0x%llx): %s endian squashfs %u.%u%s, %llu bytes used, %u inodes%s\n",
               static_cast<unsigned long long>(found.offset),
               static_cast<unsigned long long>(found.offset), found.big_endian ? "big" : "little",
               found.major, found.minor, compressor,
               static_cast<unsigned long long>(found.bytes_used), found.inode_count,
               found.cut_short ? remark : found_variant_notes(fd, found).c_str());
        count++;
    }
    fflush(stdout);
    if (result == 0 && count == 0) fprintf(stderr, "No squashfs image found in %s\n", name);
    return result == 0 && count > 0 ? 0 : 1;
}

}  // namespace depack
