// Cutting the four values out of the table text.
#include <gtest/gtest.h>

#include <string>

#include "sealimg/vrty/table.h"

namespace {

// Runs the table cutter on literal lines and compares the four pieces as text. cut() prepares a
// writable buffer, calls the cutter and copies its result into a cut_result. Pieces are found by
// counting spaces alone, so nothing checks that a depth or a sector count is a number.
struct cut_result {
    bool ok;
    std::string depth, algorithm, sectors, verity;
};

cut_result cut(const std::string& text) {
    // The cutter gets a writable copy with an extra zero byte after the text; the length passed on
    // leaves that byte out.
    std::string buf = text + '\0';
    vrty_table t;
    // A refusal must be read from ok, since an empty piece is also a valid result.
    if (!vrty_table_cut(buf.data(), text.size(), t)) return {false, "", "", "", ""};
    return {true, t.hash_depth, t.hash_algorithm, t.hash_sectors, t.verity_hash};
}

}  // namespace

TEST(VrtyTableCut, ValuesAfterThe7thTo10thSpaces) {
    struct Case {
        const char* name;
        std::string text;
        std::string depth, algorithm, sectors, verity;
    };
    // In the usual line the 7th space stands before 2, the 8th before sha256, the 9th before 32
    // and the 10th before abcdef. The verity hash runs from there to the end less one character.
    const Case cases[] = {
        {"usual line", "1 2 3 4 5 6 7 2 sha256 32 abcdef\n", "2", "sha256", "32", "abcdef"},
        {"no final newline: last character lost all the same", "1 2 3 4 5 6 7 2 sha256 32 abcdef", "2",
         "sha256", "32", "abcde"},
        {"more than 10 spaces stay in the verity hash", "1 2 3 4 5 6 7 2 sha256 32 ab cd  ef\n", "2", "sha256",
         "32", "ab cd  ef"},
        {"two spaces enclose an empty piece", "1 2 3 4 5 6 7  sha256 32 ab\n", "", "sha256", "32", "ab"},
        {"tabs are ordinary characters", "1\t1 2 3 4 5 6 7 9\t9 md5 12abc x\n", "9\t9", "md5", "12abc", "x"},
        {"10th space is the last character", "1 2 3 4 5 6 7 2 sha256 32 ", "2", "sha256", "32", ""},
        {"carriage return line end keeps the return", "1 2 3 4 5 6 7 2 sha256 32 ab\r\n", "2", "sha256", "32",
         "ab\r"},
    };
    for (const auto& c : cases) {
        cut_result r = cut(c.text);
        ASSERT_TRUE(r.ok) << c.name;
        EXPECT_EQ(r.depth, c.depth) << c.name;
        EXPECT_EQ(r.algorithm, c.algorithm) << c.name;
        EXPECT_EQ(r.sectors, c.sectors) << c.name;
        EXPECT_EQ(r.verity, c.verity) << c.name;
    }
}

TEST(VrtyTableCut, FewerThan10SpacesIsRefused) {
    // The empty text has no last character to drop, the third line has 9 spaces, and the tabbed
    // one has none.
    for (const std::string& text : {std::string(), std::string("\n"), std::string("1 2 3 4 5 6 7 2 sha256 32\n"),
                                    std::string("1\t2\t3\t4\t5\t6\t7\t2\tsha256\t32\tab\n")})
        EXPECT_FALSE(cut(text).ok) << text;
}
