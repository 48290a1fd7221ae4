/*
 * Builds a bare ELF32 header and decodes section headers, names and REL entries from a file image
 * held in a string. Reads go through half_at and word_at, which throw when they would pass the end
 * of the image. section_named searches the list from elf_sections, and rel_entries starts from the
 * section it returns.
 */
#include "elf_view.h"

#include <stdexcept>

namespace mp_test {

namespace {

uint16_t half_at(const std::string& image, size_t at) {
    if (at + 2 > image.size()) throw std::runtime_error("ELF read outside the file");
    return uint16_t(uint8_t(image[at]) | uint8_t(image[at + 1]) << 8);
}

}  // namespace

std::string elf32_header(uint16_t type, uint16_t machine) {
    std::string header(52, '\0');
    // The literal is split after \x7f because the hex escape would otherwise take in the E. It
    // replaces exactly seven bytes, so the header stays 52 long.
    header.replace(0, 7, "\x7f" "ELF\x01\x01\x01");  // ELF32, little-endian, version 1
    header[16] = char(type);
    header[17] = char(type >> 8);
    header[18] = char(machine);
    header[19] = char(machine >> 8);
    return header;
}

// The low half comes first: bytes 78 56 34 12 give 0x5678 and 0x1234, joined as 0x12345678.
uint32_t word_at(const std::string& image, size_t at) {
    if (at + 4 > image.size()) throw std::runtime_error("ELF read outside the file");
    return uint32_t(half_at(image, at)) | uint32_t(half_at(image, at + 2)) << 16;
}

std::vector<elf_section> elf_sections(const std::string& image) {
    uint32_t shoff = word_at(image, 0x20);
    uint16_t shentsize = half_at(image, 0x2e), shnum = half_at(image, 0x30),
             shstrndx = half_at(image, 0x32);
    std::vector<elf_section> sections(shnum);
    std::vector<uint32_t> name_at(shnum);  // sh_name: offset in the name table
    for (size_t i = 0; i < shnum; i++) {
        size_t h = shoff + i * shentsize;
        name_at[i] = word_at(image, h);
        sections[i] = {"", word_at(image, h + 4), word_at(image, h + 16), word_at(image, h + 20), h};
    }
    // Names need a second pass because the name table's own offset is known only once its header
    // is read. An index past the last section makes at() throw.
    uint32_t names = sections.at(shstrndx).offset;
    for (size_t i = 0; i < shnum; i++) {
        size_t at = size_t(names) + name_at[i];
        if (at >= image.size()) throw std::runtime_error("ELF name outside the file");
        sections[i].name = std::string(image.c_str() + at);
    }
    return sections;
}

elf_section section_named(const std::string& image, const std::string& name) {
    for (const elf_section& s : elf_sections(image))
        if (s.name == name) return s;
    throw std::runtime_error("no section " + name);
}

std::vector<std::pair<uint32_t, uint32_t>> rel_entries(const std::string& image,
                                                       const std::string& name) {
    elf_section s = section_named(image, name);
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    // Entries are 8 bytes, and a partial one at the end is dropped: a size of 20 gives the entries
    // at 0 and 8.
    for (uint32_t at = 0; at + 8 <= s.size; at += 8)
        entries.push_back({word_at(image, s.offset + at), word_at(image, s.offset + at + 4)});
    return entries;
}

}  // namespace mp_test
