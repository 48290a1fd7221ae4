#include "modpare/module_header.h"

#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "modpare/exit_status.h"

namespace {

// e_ident and the fields after it, as far as they are checked.
constexpr size_t EI_CLASS = 4, EI_DATA = 5, E_TYPE_AT = 16, E_MACHINE_AT = 18;
constexpr uint8_t ELFCLASS32 = 1, ELFCLASS64 = 2, ELFDATA2LSB = 1, ELFDATA2MSB = 2;
constexpr uint16_t ET_REL = 1, ET_EXEC = 2, ET_DYN = 3, ET_CORE = 4;
constexpr uint16_t EM_ARM = 40;

uint16_t half_at(const uint8_t* p, bool big_endian) { return big_endian ? load_be16(p) : load_le16(p); }

const char* type_text(uint16_t type) {
    switch (type) {
    case ET_EXEC: return "an executable";
    case ET_DYN: return "a shared object";
    case ET_CORE: return "a core file";
    default: return "an ELF file";
    }
}

}  // namespace

int check_module_header(const uint8_t* data, size_t length, const char* path) {
    auto refuse = [path](const char* reason) {
        printf("%s is not an ARM ELF32 relocatable module: %s\n", path, reason);
        return EXIT_NOT_MODULE;
    };
    char reason[96];
    // The length is tested first so that memcmp never reads past an input shorter than four bytes.
    if (length < 4 || memcmp(data, "\x7f" "ELF", 4) != 0) return refuse("it has no ELF header");
    if (length < ELF32_HEADER_SIZE) {
        snprintf(reason, sizeof reason, "its ELF header is cut short (%zu of %zu bytes)", length,
                 ELF32_HEADER_SIZE);
        return refuse(reason);
    }
    if (data[EI_CLASS] != ELFCLASS32) {
        if (data[EI_CLASS] == ELFCLASS64) return refuse("it is ELF64");
        snprintf(reason, sizeof reason, "its ELF class is %u", data[EI_CLASS]);
        return refuse(reason);
    }
    if (data[EI_DATA] != ELFDATA2LSB && data[EI_DATA] != ELFDATA2MSB) {
        snprintf(reason, sizeof reason, "its byte order %u is unknown", data[EI_DATA]);
        return refuse(reason);
    }
    bool big_endian = data[EI_DATA] == ELFDATA2MSB;
    uint16_t machine = half_at(data + E_MACHINE_AT, big_endian);
    if (machine != EM_ARM) {
        snprintf(reason, sizeof reason, "it is for machine %u, not ARM (%u)", machine, EM_ARM);
        return refuse(reason);
    }
    uint16_t type = half_at(data + E_TYPE_AT, big_endian);
    if (type != ET_REL) {
        snprintf(reason, sizeof reason, "it is %s (ELF type %u)", type_text(type), type);
        return refuse(reason);
    }
    // Tested last, so this status means that byte order is the sole obstacle; a big-endian file of
    // the wrong class, machine or type gets EXIT_NOT_MODULE.
    if (big_endian) {
        printf("big-endian modules are not handled\n");
        return EXIT_BIG_ENDIAN;
    }
    return EXIT_OK;
}
