#include "modpare/rel_rewrite.h"

#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "modpare/arm_branch.h"
#include "modpare/exit_status.h"
#include "modpare/fields.h"

namespace {

uint64_t header_at(const rel_block& block, uint64_t section_table) {
    return section_table + uint64_t(SECTION_HEADER_SIZE) * uint64_t(block.rel->number);
}

bool is_branch_type(const char* type) {
    return strcmp(type, "R_ARM_CALL") == 0 || strcmp(type, "R_ARM_JUMP24") == 0;
}

// Resolves the branch at section offset P when its symbol is defined in the
// target section alone; `dropped` tells whether the entry may go.
int resolve_branch(rel_block& block, const field_list& fields, uint32_t P,
                   const slim_maps& maps, module_image& image, bool& dropped) {
    dropped = false;
    uint32_t S;
    if (!read_hex32(fields[3], S)) return EXIT_OK;
    const symbol_record* symbol = find_symbol(maps, fields[4]);
    // Every definition of the name must lie in the target section; a
    // namesake elsewhere may be the one the entry really refers to.
    if (!symbol || symbol->section != block.target->name ||
        !defined_only_in(*symbol, block.target->name))
        return EXIT_OK;

    const section_record& target = *block.target;
    uint64_t at = uint64_t(target.offset) + P;
    if (uint64_t(P) + 4 > target.size || !image_has(image, at, 4)) {
        printf("Relocation at 0x%x lies outside section %s (offset 0x%x, size 0x%x) or the "
               "module (0x%zx bytes)\n",
               P, target.name, target.offset, target.size, image.length);
        return EXIT_OUTSIDE;
    }
    std::optional<uint32_t> W = fix_branch(load_le32(image.data + at), S, P);
    if (!W) return EXIT_OK;
    if (block.header_ok) store_le32(image.data + at, *W);
    dropped = true;
    return EXIT_OK;
}

}  // namespace

int rel_heading(rel_block& block, char* heading, const slim_maps& maps, module_image& image,
                uint64_t section_table) {
    block = rel_block{};
    // Relocation section '.rel.text' at offset 0x150 contains 7 entries:
    field_list fields = split_fields(heading);
    if (fields.size() < 4 || fields[2][0] != '\'') return EXIT_OK;
    char* name = fields[2] + 1;
    size_t len = strlen(name);
    if (len == 0) return EXIT_OK;
    name[len - 1] = '\0';
    if (len - 1 < 4) return EXIT_OK;

    const section_record* rel = find_section(maps, name);
    const section_record* target = find_section(maps, name + 4);  // .rel.text -> .text
    // A name held by two sections does not say which one is meant.
    if (!rel || !target || rel->shared_name || target->shared_name) return EXIT_OK;

    if (!image_has(image, rel->offset, rel->size)) {
        printf("Relocation section %s (offset 0x%x, size 0x%x) lies outside the module "
               "(0x%zx bytes)\n",
               rel->name, rel->offset, rel->size, image.length);
        return EXIT_OUTSIDE;
    }
    block.rel = rel;
    block.target = target;
    // The table offset is checked first so that adding the entry's place
    // cannot wrap around.
    uint64_t header = header_at(block, section_table);
    if (rel->number < 0 || section_table > image.length ||
        !image_has(image, header, SECTION_HEADER_SIZE)) {
        printf("Section header %d of %s (table at 0x%llx) lies outside the module (0x%zx bytes)\n",
               rel->number, rel->name, static_cast<unsigned long long>(section_table),
               image.length);
        return EXIT_OUTSIDE;
    }
    block.header_ok = load_le32(image.data + header + SH_SIZE_AT) == rel->size;
    block.active = true;
    block.read_pos = block.write_pos = rel->offset;
    return EXIT_OK;
}

int rel_entry(rel_block& block, char* line, const slim_maps& maps, module_image& image) {
    const section_record& rel = *block.rel;
    field_list fields = split_fields(line);
    if (fields.empty()) return EXIT_OK;
    // Each line describes the entry at the read position; its offset column
    // must be that entry's r_offset, or the listing and the module disagree.
    if (block.read_pos + REL_ENTRY_SIZE > uint64_t(rel.offset) + rel.size) {
        printf("Relocation section %s: the listing has more entries than its 0x%x bytes hold\n",
               rel.name, rel.size);
        return EXIT_OUTSIDE;
    }
    uint8_t* entry = image.data + block.read_pos;
    uint32_t P = load_le32(entry);
    uint32_t listed;
    if (!read_hex32(fields[0], listed) || listed != P) {
        printf("Relocation section %s: listing offset %s does not match the entry at 0x%llx "
               "(r_offset 0x%08x)\n",
               rel.name, fields[0], static_cast<unsigned long long>(block.read_pos), P);
        return EXIT_OUTSIDE;
    }

    // Offset, info, type, symbol value, symbol name. A line with fewer fields
    // names no symbol: it is kept, unless its type is R_ARM_NONE.
    bool dropped = false;
    if (fields.size() >= 3 && strcmp(fields[2], "R_ARM_NONE") == 0) {
        dropped = true;
    } else if (fields.size() >= 5 && is_branch_type(fields[2])) {
        if (int status = resolve_branch(block, fields, P, maps, image, dropped)) return status;
    }
    if (!dropped) {
        if (block.header_ok && block.write_pos != block.read_pos)
            memmove(image.data + block.write_pos, entry, REL_ENTRY_SIZE);
        block.write_pos += REL_ENTRY_SIZE;
    }
    block.read_pos += REL_ENTRY_SIZE;
    return EXIT_OK;
}

void rel_finish(rel_block& block, module_image& image, uint64_t section_table) {
    bool active = block.active;
    block.active = false;
    if (!active || block.write_pos == block.read_pos) return;
    if (!block.header_ok) {
        printf("Error! Can't find section data\n");
        return;
    }
    const section_record& rel = *block.rel;
    // Entries the listing did not reach are kept behind the others.
    uint64_t end = uint64_t(rel.offset) + rel.size;
    if (block.read_pos < end)
        memmove(image.data + block.write_pos, image.data + block.read_pos, size_t(end - block.read_pos));
    uint8_t* sh_size = image.data + header_at(block, section_table) + SH_SIZE_AT;
    store_le32(sh_size, load_le32(sh_size) - uint32_t(block.read_pos - block.write_pos));
}
