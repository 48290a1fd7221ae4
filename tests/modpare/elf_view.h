// A minimal reader of ELF32 little-endian section headers for checking what
// modpare wrote, independent of the tool listings it reads itself.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mp_test {

struct elf_section {
    std::string name;
    uint32_t type = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    size_t header = 0;  // file offset of its section header
};

constexpr uint32_t SHT_REL_TYPE = 9;

// The 52-byte header of a little-endian ELF32 file, with only the fields
// modpare checks set: a relocatable ARM module unless told otherwise.
std::string elf32_header(uint16_t type = 1, uint16_t machine = 40);

uint32_t word_at(const std::string& image, size_t at);
std::vector<elf_section> elf_sections(const std::string& image);
elf_section section_named(const std::string& image, const std::string& name);

// The (r_offset, r_info) pairs of a REL section, as far as its sh_size goes.
std::vector<std::pair<uint32_t, uint32_t>> rel_entries(const std::string& image,
                                                       const std::string& name);

}  // namespace mp_test
