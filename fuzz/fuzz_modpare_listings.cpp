// modpare's header check and listing readers on arbitrary objdump and readelf
// text against an arbitrary module image. Input layout: a 4-byte little-endian
// module length, the module bytes, then the objdump text, a NUL byte, and the
// readelf text.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "modpare/fields.h"
#include "modpare/module_header.h"
#include "modpare/module_image.h"
#include "modpare/readelf_listing.h"
#include "modpare/slim_maps.h"
#include "modpare/symbol_listing.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The readers report on standard output; keep the fuzzer's output readable.
    if (!freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    size_t module_length = load_le32(data);
    if (module_length > size - 4) module_length = size - 4;
    // The module in a buffer of exactly its length, so that any access past
    // it is caught.
    std::vector<uint8_t> module(data + 4, data + 4 + module_length);
    const char* text = reinterpret_cast<const char*>(data + 4 + module_length);
    size_t text_length = size - 4 - module_length;
    const char* nul = static_cast<const char*>(memchr(text, 0, text_length));
    std::string objdump(text, nul ? size_t(nul - text) : text_length);
    std::string readelf(nul ? nul + 1 : text + text_length, nul ? text + text_length - nul - 1 : 0);

    check_module_header(module.data(), module.size(), "module");

    // Line by line, as modpare reads the tools' output.
    slim_maps maps;
    symbol_listing symbols;
    text_lines symbol_lines{objdump.data(), objdump.data() + objdump.size()};
    while (char* line = next_line(symbol_lines)) symbol_listing_line(symbols, line, maps);

    module_image image{module.empty() ? nullptr : module.data(), module.size()};
    readelf_state state;
    text_lines readelf_lines{readelf.data(), readelf.data() + readelf.size()};
    while (char* line = next_line(readelf_lines)) {
        opens_block(line);
        if (readelf_line(state, line, maps, image) != 0) return 0;
    }
    readelf_end(state, image);
    return 0;
}
