// modpare on modules made by the cross toolchain: which branches are
// resolved, which entries go, how the REL sections shrink.
#include <gtest/gtest.h>

#include <set>

#include "elf_view.h"
#include "toolchain.h"

using namespace mp_test;

namespace {

// Needs the ARM cross binutils; skipped, saying so, without them.
class SlimModules : public with_toolchain {};

using entries = std::vector<std::pair<uint32_t, uint32_t>>;

// The entries of `before` whose r_offset is not in `dropped`, in order.
entries without(const entries& before, std::set<uint32_t> dropped) {
    entries kept;
    for (auto e : before)
        if (!dropped.count(e.first)) kept.push_back(e);
    return kept;
}

// Slims `module` into dir/<out> with strip standing aside; returns the bytes.
std::string slim_unstripped(const kit_test::temp_dir& dir, const std::string& module,
                            const std::string& out) {
    kit_test::run_result r = slim({"-i", module, "-o", dir / out, "-c", unstripped_prefix(dir)});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    return kit_test::read_file(dir / out);
}

// fixtures/<name>.s assembled, before and after slim_unstripped.
struct slimmed_fixture {
    kit_test::temp_dir dir;
    std::string before, after;

    explicit slimmed_fixture(const std::string& name) {
        std::string module = assemble(dir, name);
        before = kit_test::read_file(module);
        after = slim_unstripped(dir, module, name + ".slim");
    }
};

TEST_F(SlimModules, ResolvesSameSectionBranchesAndKeepsTheRest) {
    slimmed_fixture f("branches");
    const std::string &before = f.before, &after = f.after;
    ASSERT_EQ(after.size(), before.size());

    uint32_t text = section_named(before, ".text").offset;
    struct word_case {
        uint32_t at, expected;
    } words[] = {
        {0x10, 0xEB00003A},               // BL, the worked example
        {0x14, 0xEA000039},               // B
        {0x18, 0x0B000038},               // BLEQ
        {0x1C, word_at(before, text + 0x1C)},  // undefined ext: kept
        {0x20, word_at(before, text + 0x20)},  // other section: kept
        {0x28, word_at(before, text + 0x28)},  // Thumb function: kept
        {0x2C, 0x1AFFFFF3},               // BNE backwards
    };
    for (auto w : words) EXPECT_EQ(word_at(after, text + w.at), w.expected) << std::hex << w.at;

    // The branches that were resolved and the R_ARM_NONE entry go; the
    // V4BX entry (a line naming no symbol) and the kept branches stay in order.
    entries rel_before = rel_entries(before, ".rel.text");
    ASSERT_EQ(rel_before.size(), 9u);
    EXPECT_EQ(rel_entries(after, ".rel.text"), without(rel_before, {0x10, 0x14, 0x18, 0x24, 0x2C}));

    // Nothing to drop in .rel.data: its header stays as it was.
    elf_section data_before = section_named(before, ".rel.data");
    EXPECT_EQ(after.substr(data_before.header, 40), before.substr(data_before.header, 40));

    // The last REL section of the listing is finished too.
    std::string last_rel;
    for (const elf_section& s : elf_sections(after))
        if (s.type == SHT_REL_TYPE) last_rel = s.name;
    EXPECT_EQ(last_rel, ".rel.text.other");
    EXPECT_EQ(rel_entries(after, ".rel.text.other"), without(rel_entries(before, ".rel.text.other"), {0x0}));
    uint32_t other = section_named(before, ".text.other").offset;
    EXPECT_EQ(word_at(after, other), 0xEB000000u);  // bl near: 0x8 from 0x0

    // Nothing but branch words, REL data and sh_size fields changed.
    std::string masked_before = before, masked_after = after;
    for (const elf_section& s : elf_sections(before)) {
        if (s.type == SHT_REL_TYPE) {
            masked_before.replace(s.offset, s.size, s.size, '\0');
            masked_after.replace(s.offset, s.size, s.size, '\0');
            masked_before.replace(s.header + 20, 4, 4, '\0');
            masked_after.replace(s.header + 20, 4, 4, '\0');
        }
    }
    for (uint32_t at : {0x10u, 0x14u, 0x18u, 0x2Cu}) {
        masked_before.replace(text + at, 4, 4, '\0');
        masked_after.replace(text + at, 4, 4, '\0');
    }
    masked_before.replace(other, 4, 4, '\0');
    masked_after.replace(other, 4, 4, '\0');
    EXPECT_TRUE(masked_after == masked_before);
}

TEST_F(SlimModules, ThreeEntriesWithTheMiddleOneDropped) {
    slimmed_fixture f("three");
    const std::string &before = f.before, &after = f.after;

    elf_section rel = section_named(before, ".rel.text");
    ASSERT_EQ(rel.size, 24u);
    EXPECT_EQ(section_named(after, ".rel.text").size, 16u);
    // First and third entry, then the old third entry still in the last 8 bytes.
    EXPECT_EQ(after.substr(rel.offset, 8), before.substr(rel.offset, 8));
    EXPECT_EQ(after.substr(rel.offset + 8, 8), before.substr(rel.offset + 16, 8));
    EXPECT_EQ(after.substr(rel.offset + 16, 8), before.substr(rel.offset + 16, 8));
}

TEST_F(SlimModules, LocalNameDefinedInTwoSectionsIsLeftToTheLoader) {
    kit_test::temp_dir dir;
    std::string module = join(dir, {assemble(dir, "joined_a"), assemble(dir, "joined_b")}, "joined.ko");
    std::string before = kit_test::read_file(module);
    std::string after = slim_unstripped(dir, module, "joined.slim");
    // The call goes to the helper in .text.unlikely; the namesake in .text
    // (listed last) must not capture it.
    EXPECT_EQ(after, before);
}

TEST_F(SlimModules, OutOfReachAndBlxBranchesAreKept) {
    slimmed_fixture f("far");
    EXPECT_EQ(f.after, f.before);
}

TEST_F(SlimModules, RelaSectionIsUntouched) {
    slimmed_fixture f("rela");
    const std::string &before = f.before, &after = f.after;
    elf_section rela = section_named(before, ".rela.text");
    EXPECT_EQ(after.substr(rela.offset, rela.size), before.substr(rela.offset, rela.size));
    EXPECT_EQ(after.substr(rela.header, 40), before.substr(rela.header, 40));
    // The REL section beside it is slimmed as usual.
    EXPECT_EQ(section_named(after, ".rel.text").size, 0u);
}

// An existing output longer than the module keeps its bytes past the end.
TEST_F(SlimModules, ExistingOutputIsNotTruncated) {
    kit_test::temp_dir dir;
    std::string module = assemble(dir, "three");
    std::string before = kit_test::read_file(module);
    kit_test::write_file(dir / "out.ko", std::string(before.size() + 100, 'x'));
    std::string after = slim_unstripped(dir, module, "out.ko");
    ASSERT_EQ(after.size(), before.size() + 100);
    EXPECT_EQ(after.substr(before.size()), std::string(100, 'x'));
    EXPECT_EQ(section_named(after.substr(0, before.size()), ".rel.text").size, 16u);
}

// Independent of how modpare reads the listings: the linker, given the
// original and the slimmed (and stripped) module, lays out the same bytes.
TEST_F(SlimModules, LinksToTheSameImageAsTheOriginal) {
    kit_test::temp_dir dir;
    const std::vector<std::string> defsyms = {"ext=0x20000", "ext2=0x20100"};
    std::vector<std::string> modules = {
        assemble(dir, "branches"), assemble(dir, "three"),
        join(dir, {assemble(dir, "joined_a"), assemble(dir, "joined_b")}, "joined.ko")};
    for (const std::string& module : modules) {
        std::string slimmed = module + ".slim";
        kit_test::run_result r = slim({"-i", module, "-o", slimmed, "-c", REAL_PREFIX});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::string original = linked_image(dir, module, defsyms);
        EXPECT_FALSE(original.empty());
        EXPECT_TRUE(linked_image(dir, slimmed, defsyms) == original) << module;
        // Stripped: no .comment, no unneeded symbols, fewer relocations.
        EXPECT_LT(kit_test::read_file(slimmed).size(), kit_test::read_file(module).size()) << module;
    }
}

}  // namespace
