// modpare against listings made by hand for a module made by hand: each
// position a listing gives is checked against the module before use, and
// each entry line stays matched with its entry.
#include <gtest/gtest.h>

#include <functional>

#include "elf_view.h"
#include "toolchain.h"

using namespace mp_test;

namespace {

// Stores v least significant byte first, whatever the host's byte order: 0xEBFFFFFE becomes FE FF
// FF EB. It overwrites in place and never grows the string, so at + 4 must not exceed the image
// size.
void put_word(std::string& image, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) image[at + i] = char(v >> (8 * i));
}

// 0x200 bytes: an ELF header, .text at 0x40 (0x20 bytes) with a BL at offset 0x10,
// .rel.text at 0x100 with three entries, section headers at 0x140.
std::string crafted_module() {
    // Everything not written below stays zero, including the section header fields other than the
    // two sh_size words.
    std::string image(0x200, '\0');
    // The header has to be exactly 52 bytes long. Any other length would make replace shift the
    // rest of the image and move every offset used below.
    image.replace(0, 52, elf32_header());
    // File offset 0x50 is .text at 0x40 plus 0x10. The word is a BL whose 24-bit field is -2, an
    // addend of -8 bytes that cancels the ARM program counter reading 8 bytes ahead.
    put_word(image, 0x50, 0xEBFFFFFE);
    // Pairs of r_offset and r_info, where r_info is the symbol index shifted left by 8 plus the
    // type. 0x11C is symbol 1 with type 0x1C (R_ARM_CALL), 0x21C is symbol 2 with the same type,
    // and 0 is R_ARM_NONE.
    const uint32_t rel[] = {0x10, 0x0000011C, 0x14, 0x00000000, 0x18, 0x0000021C};
    for (int i = 0; i < 6; i++) put_word(image, 0x100 + 4 * i, rel[i]);
    // A section header takes 40 bytes with sh_size at byte 20, so these two fields lie at 0x17C
    // and 0x1A4.
    put_word(image, 0x140 + 40 * 1 + 20, 0x20);  // .text sh_size
    put_word(image, 0x140 + 40 * 2 + 20, 0x18);  // .rel.text sh_size
    return image;
}

// target lies at 0x100 in .text, which gives the BL at 0x10 a distance that can be computed. ext
// is undefined, so the entry at 0x18 has to survive.
const char SYMBOLS[] =
    "\nmod.ko:     file format elf32-littlearm\n\nSYMBOL TABLE:\n"
    "00000100 g     F .text\t00000000 target\n"
    "00000000         *UND*\t00000000 ext\n\n";

// Must agree with crafted_module: 320 is 0x140, and size 0x18 is three entries of 8 bytes. The
// cases search for exact pieces of this text, so its spacing matters too.
const char LISTING[] =
    "ELF Header:\n"
    "  Data:                              2's complement, little endian\n"
    "  Start of section headers:          320 (bytes into file)\n"
    "\n"
    "Section Headers:\n"
    "  [Nr] Name              Type            Addr     Off    Size   ES Flg Lk Inf Al\n"
    "  [ 0]                   NULL            00000000 000000 000000 00      0   0  0\n"
    "  [ 1] .text             PROGBITS        00000000 000040 000020 00  AX  0   0  4\n"
    "  [ 2] .rel.text         REL             00000000 000100 000018 08   I  9   1  4\n"
    "Key to Flags:\n"
    "  W (write), A (alloc), X (execute), M (merge), S (strings), I (info),\n"
    "\n"
    "Relocation section '.rel.text' at offset 0x100 contains 3 entries:\n"
    " Offset     Info    Type                Sym. Value  Symbol's Name\n"
    "00000010  0000011c R_ARM_CALL             00000100   target\n"
    "00000014  00000000 R_ARM_NONE\n"
    "00000018  0000021c R_ARM_CALL             00000000   ext\n";

// Changes the first match only. A missing match throws, because a case would otherwise run on the
// unaltered listing without testing its point.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("fixture text not found: " + from);
    return text.replace(at, from.size(), to);
}

std::string entry(uint32_t r_offset, uint32_t r_info) {
    std::string e(8, '\0');
    put_word(e, 0, r_offset);
    put_word(e, 4, r_info);
    return e;
}

// One run of modpare: symbols and listing are what the fake tools print, and out is compared as a
// whole, so an empty string demands silence.
struct listing_case {
    const char* what;
    std::string symbols, listing;
    int status;
    std::string out;
    // Changes the original module into the expected output; null: the
    // output is not checked (the run stopped part way).
    std::function<void(std::string&)> expect;
};

TEST(ListingChecks, PositionsAreCheckedAndLinesStayMatched) {
    // The same three entries as in crafted_module. The lambdas below capture them by reference, so
    // they must outlive the cases.
    const std::string e1 = entry(0x10, 0x11C), e2 = entry(0x14, 0), e3 = entry(0x18, 0x21C);
    auto slimmed = [&](std::string& m) {  // BL resolved, NONE dropped, e3 moved up
        // The branch counts words from its own address plus 8: (0x100 - 0x18) / 4 = 0x3A.
        put_word(m, 0x50, 0xEB00003A);
        m.replace(0x100, 8, e3);
        // One entry of 8 bytes is left. The bytes after it keep their old content, since only
        // sh_size shrinks.
        put_word(m, 0x1A4, 0x8);
    };
    // Also serves runs ending in status 11, where the output must exist as an exact copy of the
    // module.
    auto unchanged = [](std::string&) {};
    auto none_dropped = [&](std::string& m) {  // the BL kept, only R_ARM_NONE goes
        m.replace(0x108, 8, e3);
        put_word(m, 0x1A4, 0x10);
    };
    std::string long_name(5000, 'n');
    // Ends after the size column, so a case can swap offset and size and leave the other columns
    // alone.
    const std::string rel_line = "  [ 2] .rel.text         REL             00000000 000100 000018";
    const std::string text_line = "  [ 1] .text             PROGBITS        00000000 000040 000020";

    // The bad positions miss narrowly or wrap. 0x1f0 + 0x18 is 0x208, past 0x200; 0x100 +
    // 0xffffff10 is 0x10 in 32 bits; table offset 0xffffffffffffffd8 plus two headers of 40 bytes
    // wraps to 0x28. The branch at 0x10 needs 4 bytes, but a .text of 0x12 ends after two.
    const listing_case cases[] = {
        {"as listed", SYMBOLS, LISTING, 0, "", slimmed},
        {"lines longer than any buffer", replaced(SYMBOLS, "target", long_name),
         replaced(LISTING, "target", long_name), 0, "", slimmed},
        {"a short line that is not R_ARM_NONE is kept", SYMBOLS,
         replaced(LISTING, "00000014  00000000 R_ARM_NONE", "00000014  00000028 R_ARM_V4BX"), 0, "",
         [&](std::string& m) {
             put_word(m, 0x50, 0xEB00003A);
             // The listing gives r_info 0x28 here while the module holds 0; the entry is moved
             // with the module's own bytes.
             m.replace(0x100, 8, e2);  // moved over the dropped e1, e3 after it
             m.replace(0x108, 8, e3);
             put_word(m, 0x1A4, 0x10);
         }},
        {"entries the listing does not reach are kept", SYMBOLS,
         replaced(LISTING, "00000018  0000021c R_ARM_CALL             00000000   ext\n", ""), 0, "",
         slimmed},
        {"symbol name defined in two sections",
         replaced(SYMBOLS, "SYMBOL TABLE:\n", "SYMBOL TABLE:\n00000000 l     F .text.unlikely\t00000000 target\n"),
         LISTING, 0, "", none_dropped},
        {"namesake with a visibility word in another section",
         std::string(SYMBOLS) + "00000000 g     F .text.unlikely\t00000000 .hidden target\n", LISTING, 0,
         "", none_dropped},
        {"symbol listed only with a visibility word",
         replaced(SYMBOLS, "00000000 target", "00000000 .hidden target"), LISTING, 0, "", none_dropped},
        {"section name held by two sections", SYMBOLS,
         replaced(LISTING, "Key to Flags:\n",
                  "  [ 3] .text             PROGBITS        00000000 000060 000010 00  AX  0   0  4\n"
                  "Key to Flags:\n"),
         0, "", unchanged},
        {"sh_size differs from the listing", SYMBOLS,
         replaced(LISTING, rel_line, "  [ 2] .rel.text         REL             00000000 000100 000020"),
         0, "Error! Can't find section data\n", unchanged},
        {"REL section beyond the end", SYMBOLS,
         replaced(LISTING, rel_line, "  [ 2] .rel.text         REL             00000000 0001f0 000018"),
         11, "Relocation section .rel.text (offset 0x1f0, size 0x18) lies outside the module (0x200 bytes)\n",
         unchanged},
        {"REL size wrapping around", SYMBOLS,
         replaced(LISTING, rel_line, "  [ 2] .rel.text         REL             00000000 000100 ffffff10"),
         11, "Relocation section .rel.text (offset 0x100, size 0xffffff10) lies outside the module (0x200 bytes)\n",
         unchanged},
        {"section header table beyond the end", SYMBOLS,
         replaced(LISTING, "320 (bytes", "0x1a0 (bytes"), 11,
         "Section header 2 of .rel.text (table at 0x1a0) lies outside the module (0x200 bytes)\n", unchanged},
        {"section header table offset wrapping around", SYMBOLS,
         replaced(LISTING, "320 (bytes", "0xffffffffffffffd8 (bytes"), 11,
         "Section header 2 of .rel.text (table at 0xffffffffffffffd8) lies outside the module (0x200 bytes)\n",
         unchanged},
        {"section number beyond the table", SYMBOLS, replaced(LISTING, "[ 2] .rel.text", "[99] .rel.text"),
         11, "Section header 99 of .rel.text (table at 0x140) lies outside the module (0x200 bytes)\n",
         unchanged},
        {"more lines than entries", SYMBOLS, std::string(LISTING) + "0000001c  00000000 R_ARM_NONE\n", 11,
         "Relocation section .rel.text: the listing has more entries than its 0x18 bytes hold\n", nullptr},
        {"line offset differs from r_offset", SYMBOLS,
         replaced(LISTING, "00000010  0000011c", "00000011  0000011c"), 11,
         "Relocation section .rel.text: listing offset 00000011 does not match the entry at 0x100 "
         "(r_offset 0x00000010)\n",
         unchanged},
        {"branch beyond its section", SYMBOLS,
         replaced(LISTING, text_line, "  [ 1] .text             PROGBITS        00000000 000040 000012"),
         11, "Relocation at 0x10 lies outside section .text (offset 0x40, size 0x12) or the module (0x200 bytes)\n",
         unchanged},
        {"section data beyond the end", SYMBOLS,
         replaced(LISTING, text_line, "  [ 1] .text             PROGBITS        00000000 0001f0 000020"),
         11, "Relocation at 0x10 lies outside section .text (offset 0x1f0, size 0x20) or the module (0x200 bytes)\n",
         unchanged},
    };

    for (const listing_case& c : cases) {
        kit_test::temp_dir dir;
        std::string module = dir / "mod.ko";
        kit_test::write_file(module, crafted_module());
        kit_test::write_file(dir / "symbols.txt", c.symbols);
        kit_test::write_file(dir / "listing.txt", c.listing);
        // The fake tools ignore their arguments and print the prepared files. The last one does
        // nothing, so the output can be compared byte for byte.
        std::string prefix = tool_prefix(dir, "fake", "cat " + dir / "symbols.txt",
                                         "cat " + dir / "listing.txt", "exit 0");
        kit_test::run_result r = slim({"-i", module, "-o", dir / "out.ko", "-c", prefix});
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.out;
        EXPECT_EQ(r.out, c.out) << c.what;
        if (c.expect) {
            std::string expected = crafted_module();
            c.expect(expected);
            // A plain truth check keeps raw module bytes out of the failure message.
            EXPECT_TRUE(kit_test::read_file(dir / "out.ko") == expected) << c.what;
        }
    }
}

}  // namespace
