// The selection tree: adding names, -ef files, and which entries it selects.
#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include "depack/extract/walk/selection.h"
#include "files.h"

using namespace depack;

namespace {

// What a selection does with an entry path inside the image.
enum class verdict { none, through, whole };

// Applies matches level by level along `path` ("etc/passwd").
verdict select_path(path_node* tree, const std::string& path) {
    // With no tree the list stays null, which matches takes as "no selection" and answers with a
    // hit for every name.
    subdir_list* list = nullptr;
    if (tree != nullptr) list = add_subdir(init_subdir(), tree);
    size_t pos = 0;
    verdict result = verdict::none;
    while (true) {
        size_t slash = path.find('/', pos);
        // For "etc/passwd" the first round takes "etc" (pos 0, slash 3) and the second "passwd"
        // (pos 4, no slash left, so substr runs to the end).
        std::string name = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        subdir_list* out = nullptr;
        int hit = matches(list, name.c_str(), &out);
        // The list of this level is finished once matches has filled out. It is released before
        // list takes over the one for the level below, so that the loop holds one list at a time.
        free_subdir(list);
        list = out;
        if (!hit) return verdict::none;
        // A hit without a list for the next level means nothing narrows the selection further
        // down, so the entry is taken whole. A hit with a list means that only some names below it
        // are selected.
        result = out == nullptr ? verdict::whole : verdict::through;
        // A whole verdict holds for everything below, so the rest of the path is not looked at:
        // the name "etc" decides "etc/passwd" after one component.
        if (out == nullptr || slash == std::string::npos) break;
        pos = slash + 1;
    }
    free_subdir(list);
    return result;
}

// Each call returns the tree to pass to the next one, beginning with null. Only the value is taken
// and the error is dropped, so use this for names that are expected to be added. The caller
// releases the tree with free_path.
path_node* tree_of(const std::vector<std::string>& names, bool regex) {
    path_node* tree = nullptr;
    for (const std::string& n : names) tree = add_path(tree, n.c_str(), n.c_str(), regex).value;
    return tree;
}

// The regex flag holds for all names of a case. Names are added in the order given, which matters
// for the cases that list the same names both ways round.
struct selection_case {
    std::vector<std::string> names;
    bool regex;
    std::string path;
    verdict expected;
};

class SelectionTest : public ::testing::TestWithParam<selection_case> {};

TEST_P(SelectionTest, SelectsAsExpected) {
    const selection_case& c = GetParam();
    path_node* tree = tree_of(c.names, c.regex);
    EXPECT_EQ(select_path(tree, c.path), c.expected) << c.path;
    free_path(tree);
}

const selection_case cases[] = {
    {{"etc"}, false, "etc", verdict::whole},
    {{"etc"}, false, "etc/passwd", verdict::whole},
    {{"etc"}, false, "etcx", verdict::none},
    {{"etc/passwd"}, false, "etc", verdict::through},
    {{"etc/passwd"}, false, "etc/passwd", verdict::whole},
    {{"etc/passwd"}, false, "etc/group", verdict::none},
    {{"/etc//passwd"}, false, "etc", verdict::through},
    {{"/etc//passwd"}, false, "etc/passwd", verdict::whole},
    {{"etc/passwd", "etc"}, false, "etc/group", verdict::whole},
    {{"etc", "etc/passwd"}, false, "etc/group", verdict::whole},
    // Trailing slashes and a leading "./" are not part of the name.
    {{"etc/"}, false, "etc", verdict::whole},
    {{"etc//"}, false, "etc/passwd", verdict::whole},
    {{"./etc/passwd"}, false, "etc/passwd", verdict::whole},
    {{"././etc/"}, false, "etc/group", verdict::whole},
    {{"etc/"}, true, "etc/passwd", verdict::whole},
    {{"*"}, false, "bin", verdict::whole},
    {{"*"}, false, ".profile", verdict::none},
    {{".*"}, false, ".profile", verdict::whole},
    {{"+(a|b)"}, false, "a", verdict::whole},
    {{"+(a|b)"}, false, "abba", verdict::whole},
    {{"+(a|b)"}, false, "abc", verdict::none},
    {{"bin"}, true, "bin", verdict::whole},
    {{"bin"}, true, "sbin", verdict::whole},
    {{"bin"}, true, "binutils", verdict::whole},
    {{"^bin$"}, true, "bin", verdict::whole},
    {{"^bin$"}, true, "sbin", verdict::none},
    {{"^bin$"}, true, "binutils", verdict::none},
    // Two selection paths through one directory both apply inside it.
    {{"a*/x", "ab/y"}, false, "ab/x", verdict::whole},
    {{"a*/x", "ab/y"}, false, "ab/y", verdict::whole},
    {{"a*/x", "ab/y"}, false, "ac/y", verdict::none},
    {{"etc/passwd/x"}, false, "etc/passwd", verdict::through},
    // Plain names are found by name, wildcards tried in turn: all apply.
    {{"ab/y", "a*/x"}, false, "ab/x", verdict::whole},
    {{"ab/y", "a*/x"}, false, "ab/y", verdict::whole},
    {{"a?", "ab/y"}, false, "ab", verdict::whole},
    {{"a\\*"}, false, "a*", verdict::whole},
    {{"a\\*"}, false, "ab", verdict::none},
    {{"[ab]c"}, false, "bc", verdict::whole},
};
// A case's name spells its selection names, the path and what is expected,
// with each sign of the names written as a word.
std::string spelled(const std::string& text) {
    std::string out;
    for (char c : text) {
        // isalnum is undefined for negative values, which a plain char above 127 can have, hence
        // the cast.
        if (std::isalnum(static_cast<unsigned char>(c))) {
            out += c;
            continue;
        }
        // The test framework wants parameter names that are unique and free of punctuation. Signs
        // that tell cases apart therefore get words of their own: "^bin$" becomes
        // "caretbindollar". The remaining ones, such as ?, [ and the backslash, share "x", so a
        // new case that uses them may collide with another.
        switch (c) {
        case '/': out += "_"; break;
        case '*': out += "star"; break;
        case '.': out += "dot"; break;
        case '+': out += "plus"; break;
        case '(': out += "open"; break;
        case ')': out += "close"; break;
        case '|': out += "or"; break;
        case '^': out += "caret"; break;
        case '$': out += "dollar"; break;
        default: out += "x"; break;
        }
    }
    return out;
}

// The names {"etc/passwd"} as wildcards on "etc" give "wildcard_etc_passwd_on_etc_through".
std::string case_name(const testing::TestParamInfo<selection_case>& p) {
    const selection_case& c = p.param;
    std::string name = c.regex ? "regex" : "wildcard";
    for (const std::string& n : c.names) name += "_" + spelled(n);
    // Indexed by the value of the enum, so the words must stay in the order of verdict's
    // enumerators.
    static const char* const verdicts[] = {"none", "through", "whole"};
    return name + "_on_" + spelled(c.path) + "_" + verdicts[static_cast<int>(c.expected)];
}

INSTANTIATE_TEST_SUITE_P(Cases, SelectionTest, ::testing::ValuesIn(cases), case_name);

TEST(SelectionTree, NoSelectionSelectsEverything) {
    // A non-null start value shows that matches itself writes the null. The pointer is never
    // followed.
    subdir_list* out = reinterpret_cast<subdir_list*>(1);
    EXPECT_EQ(matches(nullptr, ".hidden", &out), 1);
    EXPECT_EQ(out, nullptr);
}

TEST(SelectionTree, GetComponentSkipsLeadingSlashes) {
    std::string component;
    const char* text = "//etc//passwd";
    // The returned pointer stops at the slashes after the component. The next call skips them, so
    // doubled slashes make no empty component in the middle of a name.
    const char* rest = get_component(text, component);
    EXPECT_EQ(component, "etc");
    EXPECT_STREQ(rest, "//passwd");
    rest = get_component("etc/", component);
    EXPECT_EQ(component, "etc");
    EXPECT_STREQ(rest, "/");  // not empty: an empty last component follows
}

TEST(SelectionTree, WideningAndNarrowingKeepOneItem) {
    // "etc/passwd" first puts a child below "etc", "etc" then widens the item to the whole
    // directory and drops the child, and "etc/group" adds nothing to what is already whole.
    path_node* tree = tree_of({"etc/passwd", "etc", "etc/group"}, false);
    ASSERT_EQ(tree->items.size(), 1u);
    EXPECT_EQ(tree->items[0].name, "etc");
    EXPECT_EQ(tree->items[0].children, nullptr);
    free_path(tree);
}

TEST(SelectionTree, ComponentsLongerThanTheOldBufferWork) {
    std::string longname(5000, 'x');
    path_node* tree = tree_of({"dir/" + longname}, false);
    EXPECT_EQ(select_path(tree, "dir/" + longname), verdict::whole);
    // One character more must miss, which would not happen if long components were cut before they
    // are compared.
    EXPECT_EQ(select_path(tree, "dir/" + longname + "y"), verdict::none);
    free_path(tree);
}

// A name of 7000 components is added, matched and released level by level.
TEST(SelectionTree, SevenThousandComponents) {
    std::string name;
    for (int k = 0; k < 7000; k++) name += "a/";
    path_node* tree = tree_of({name + "z"}, false);
    EXPECT_EQ(select_path(tree, name + "z"), verdict::whole);
    EXPECT_EQ(select_path(tree, name + "y"), verdict::none);
    // Without its final slash the name has 7000 components and ends one level above "z", so a
    // narrower selection still lies below it.
    EXPECT_EQ(select_path(tree, name.substr(0, name.size() - 1)), verdict::through);
    tree = add_path(tree, "a/a", "a/a").value;  // widens: everything below a/a
    EXPECT_EQ(select_path(tree, name + "y"), verdict::whole);
    free_path(tree);
}

TEST(SelectionTree, InvalidRegexFailsTheRun) {
    // The tree is built up to the bad component "(", and the message names both that component and
    // the full name. The reason after "because" comes from the regex library, so the pattern below
    // accepts any text there.
    fallible<path_node*> added = add_path(nullptr, "a/(", "a/(", true);
    ASSERT_TRUE(added.error.failed());
    std::string text = added.error.text();
    EXPECT_TRUE(std::regex_match(text, std::regex("FATAL ERROR aborting: invalid regex \\( in export a/\\(, because .+\n")))
        << text;
    // The value is released on failure too, as the caller owns whatever part of the tree it holds.
    free_path(added.value);
}

TEST(ExtractFiles, BlankLinesAndLeadingBlanks) {
    kit_test::temp_dir dir;
    kit_test::write_file(dir / "list", "  first \n\n\n   second\n\t third\n\n");
    path_node* tree = process_extract_files(nullptr, (dir / "list").c_str()).value;
    std::vector<std::string> names;
    for (const path_item& item : tree->items) names.push_back(item.name);
    // The first line keeps its leading blanks; every line keeps its trailing ones.
    EXPECT_EQ(names, (std::vector<std::string>{"  first ", "second", "third"}));
    free_path(tree);
}

TEST(ExtractFiles, EmptyFirstLineAndLongLines) {
    kit_test::temp_dir dir;
    std::string longname(20000, 'n');
    // Only the very first line keeps leading blanks. It is empty here, so "  a/b" loses its blanks
    // and is filed under "a". The last line counts although no newline ends it.
    kit_test::write_file(dir / "list", "\n\n  a/b\n" + longname + "\nlast");
    path_node* tree = process_extract_files(nullptr, (dir / "list").c_str()).value;
    ASSERT_EQ(tree->items.size(), 3u);
    EXPECT_EQ(tree->items[0].name, "a");
    EXPECT_EQ(tree->items[1].name, longname);  // one name, however long the line
    EXPECT_EQ(tree->items[2].name, "last");
    free_path(tree);
}

TEST(ExtractFiles, NamesReadBeforeRegexStayWildcards) {
    kit_test::temp_dir dir;
    kit_test::write_file(dir / "list", "b*\n");
    path_node* tree = process_extract_files(nullptr, (dir / "list").c_str(), false).value;
    tree = add_path(tree, "^x$", "^x$", true).value;
    // Whether a name is a regex is kept per item: a null pattern marks a wildcard, so both kinds
    // can stand in one tree. As a regex search "b*" would match zero b's in "abc" and select it.
    EXPECT_EQ(tree->items[0].pattern, nullptr);
    EXPECT_EQ(select_path(tree, "bar"), verdict::whole);
    EXPECT_EQ(select_path(tree, "x"), verdict::whole);
    EXPECT_EQ(select_path(tree, "abc"), verdict::none);  // "b*" is no regex search here
    free_path(tree);
}

// 200,000 names in one directory keep the order they were read in, and a
// line of exactly the longest length is one name.
TEST(ExtractFiles, ManyNamesAndTheLongestLine) {
    kit_test::temp_dir dir;
    std::string text, longest(SELECTION_LINE_MAX - 2, 'a');
    for (int k = 0; k < 200000; k++) text += "d/f" + std::to_string(k) + "\n";
    // Every odd index becomes a slash. The length is even, so the last character is one too, and
    // the "zz" added next forms a component of its own and brings the line to exactly the limit.
    for (size_t k = 1; k < longest.size(); k += 2) longest[k] = '/';
    longest += "zz";
    ASSERT_EQ(longest.size(), SELECTION_LINE_MAX);
    kit_test::write_file(dir / "list", text + longest + "\nd/f7\n");
    path_node* tree = process_extract_files(nullptr, (dir / "list").c_str()).value;
    ASSERT_EQ(tree->items.size(), 2u);
    const path_node* d = tree->items[0].children;
    // The repeated "d/f7" at the end of the list must not add a second item.
    ASSERT_EQ(d->items.size(), 200000u);
    for (int k = 0; k < 200000; k += 9973) EXPECT_EQ(d->items[k].name, "f" + std::to_string(k));
    EXPECT_EQ(select_path(tree, "d/f199999"), verdict::whole);
    EXPECT_EQ(select_path(tree, "d/f200000"), verdict::none);
    EXPECT_EQ(select_path(tree, longest), verdict::whole);
    free_path(tree);
}

TEST(ExtractFiles, LineLongerThanTheLimitFailsTheRun) {
    kit_test::temp_dir dir;
    kit_test::write_file(dir / "list", "a\n\n  b\n" + std::string(SELECTION_LINE_MAX + 1, 'x') + "\nc\n");
    std::string list = dir / "list";
    fallible<path_node*> read = process_extract_files(nullptr, list.c_str());
    EXPECT_EQ(read.error.text(), "FATAL ERROR aborting: line 4 of " + list + " is longer than 65536 characters\n");
    free_path(read.value);
}

TEST(ExtractFiles, MissingFileFailsTheRun) {
    fallible<path_node*> read = process_extract_files(nullptr, "/nonexistent/list");
    EXPECT_EQ(read.error.text(),
              "FATAL ERROR aborting: Could not open /nonexistent/list, because No such file or directory\n");
    // No name was read, so the null tree passed in comes back and there is nothing to release.
    EXPECT_EQ(read.value, nullptr);
}

}  // namespace
