// sealimg's reading of the table file and of a key file on arbitrary bytes:
// the values are cut out of the text, turned into a header, and the bytes
// are loaded as a key file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/bytes.h"
#include "sealimg/vrty/decimal.h"
#include "sealimg/vrty/header.h"
#include "sealimg/vrty/keys.h"
#include "sealimg/vrty/table.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refusals are reported on standard error. Point our stream elsewhere but
    // leave descriptor 2 alone: the fuzzer and the sanitizers report there.
    if (FILE* sink = fopen("/dev/null", "w")) stderr = sink;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The table as the driver reads it: at most 256 bytes and a zero byte.
    size_t n = size < VRTY_TABLE_LEN ? size : VRTY_TABLE_LEN;
    std::string text(reinterpret_cast<const char*>(data), n);
    text.push_back('\0');
    vrty_table table;
    if (vrty_table_cut(text.data(), n, table)) {
        std::int32_t sectors = decimal_to_i32(table.hash_sectors);
        auto header = vrty_header_build(4096, 4096, sectors, table.verity_hash, table.hash_depth,
                                        table.hash_algorithm);
        // The texts never spill into the fields that follow them.
        if (header && load_be32(header->data() + VRTY_OFF_HASH_IMAGE_SECTORS) != 8) __builtin_trap();
        if (header && load_be32(header->data() + VRTY_OFF_HASH_SECTORS) != std::uint32_t(sectors))
            __builtin_trap();
    }

    // The same bytes as a key file: loaded whole or not at all.
    int fd = memfd_create("key", 0);
    if (fd < 0) return 0;
    if (write(fd, data, size) == ssize_t(size)) {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        std::uint8_t before[VRTY_RSAKEY_LEN];
        memcpy(before, rsa_modulus, sizeof before);
        int result = vrty_key_load(path, rsa_modulus, "RSA key modulus file");
        if (result != 0 && memcmp(before, rsa_modulus, sizeof before) != 0) __builtin_trap();
        if (result == 0 && size != VRTY_RSAKEY_LEN) __builtin_trap();
    }
    close(fd);
    return 0;
}
