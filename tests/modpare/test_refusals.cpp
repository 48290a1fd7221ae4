// What modpare refuses before it changes anything: inputs that are no ARM
// ELF32 relocatable module, and listing tools that fail without listing the
// module. Also how the two listing tools run side by side.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>

#include "elf_view.h"
#include "toolchain.h"

using namespace mp_test;

namespace {

// Needs the ARM cross binutils; skipped, saying so, without them.
class Refusals : public with_toolchain {};

std::string patched(std::string bytes, size_t at, const std::string& with) {
    return bytes.replace(at, with.size(), with);
}

// The module slimmed into another file with the real toolchain.
std::string slimmed_copy(const kit_test::temp_dir& dir, const std::string& module) {
    std::string out = dir / "reference.ko";
    kit_test::run_result r = slim({"-i", module, "-o", out, "-c", REAL_PREFIX});
    EXPECT_EQ(r.status, 0) << r.out;
    return kit_test::read_file(out);
}

struct input_case {
    const char* what;
    std::function<std::string(const kit_test::temp_dir&, const std::string& module)> bytes;
    int status;
    std::string reason;  // after "... is not an ARM ELF32 relocatable module: "; or the whole message
};

// Each input is slimmed in place with tools that leave a mark: none may run,
// and the input stays as it was.
TEST_F(Refusals, InputThatIsNoArmRelocatableModule) {
    kit_test::temp_dir dir;
    const std::string big_endian = dir / "three-eb.o";
    ASSERT_EQ(rename(assemble(dir, "three", {"-EB"}).c_str(), big_endian.c_str()), 0);
    const std::string module = assemble(dir, "three");
    const std::string bytes = kit_test::read_file(module);
    auto file = [](const std::string& path) { return [path](auto&, auto&) { return kit_test::read_file(path); }; };
    auto bytes_of = [](std::string b) { return [b](auto&, auto&) { return b; }; };
    auto with_header = [&](uint16_t type, uint16_t machine) {
        return bytes_of(patched(bytes, 0, elf32_header(type, machine)));
    };
    const std::vector<std::string> unresolved = {"-e", "0", "--unresolved-symbols=ignore-all"};

    const input_case cases[] = {
        {"text file", bytes_of("this is not a module\n"), 13, "it has no ELF header"},
        {"shorter than the magic", bytes_of("\x7f" "EL"), 13, "it has no ELF header"},
        {"magic alone", bytes_of("\x7f" "ELF"), 13, "its ELF header is cut short (4 of 52 bytes)"},
        {"header cut short", bytes_of(bytes.substr(0, 51)), 13, "its ELF header is cut short (51 of 52 bytes)"},
        {"ELF64", bytes_of(patched(bytes, 4, "\x02")), 13, "it is ELF64"},
        {"unknown class", bytes_of(patched(bytes, 4, "\x07")), 13, "its ELF class is 7"},
        {"unknown byte order", bytes_of(patched(bytes, 5, std::string(1, '\0'))), 13,
         "its byte order 0 is unknown"},
        {"x86 object", with_header(1, 3), 13, "it is for machine 3, not ARM (40)"},
        {"x86-64 object", with_header(1, 62), 13, "it is for machine 62, not ARM (40)"},
        {"no ELF type", with_header(0, 40), 13, "it is an ELF file (ELF type 0)"},
        {"core file", with_header(4, 40), 13, "it is a core file (ELF type 4)"},
        {"ARM executable", [&](auto& d, auto& m) { return kit_test::read_file(linked(d, m, unresolved, "exe")); },
         13, "it is an executable (ELF type 2)"},
        {"ARM shared object", [&](auto& d, auto& m) { return kit_test::read_file(linked(d, m, {"-shared"}, "so")); },
         13, "it is a shared object (ELF type 3)"},
        {"big-endian ARM executable",
         [&](auto& d, auto&) {
             std::vector<std::string> flags = unresolved;
             flags.push_back("-EB");
             return kit_test::read_file(linked(d, big_endian, flags, "exe-eb"));
         },
         13, "it is an executable (ELF type 2)"},
        {"big-endian ARM module", file(big_endian), 12, "big-endian modules are not handled\n"},
    };

    std::string marker = dir / "ran";
    std::string marking = tool_prefix(dir, "marking", "touch " + marker, "touch " + marker, "touch " + marker);
    for (const input_case& c : cases) {
        std::string input = dir / "input.ko";
        std::string before = c.bytes(dir, module);
        kit_test::write_file(input, before);
        kit_test::run_result r = slim({"-i", input, "-c", marking});
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, c.status == 13 ? input + " is not an ARM ELF32 relocatable module: " + c.reason + "\n"
                                        : c.reason)
            << c.what;
        EXPECT_TRUE(kit_test::read_file(input) == before) << c.what;
        EXPECT_FALSE(kit_test::file_exists(input + ".slim")) << c.what;
        EXPECT_FALSE(kit_test::file_exists(marker)) << c.what << ": a tool ran";
    }
}

struct tool_case {
    const char* what;
    std::string objdump, readelf;  // tool bodies, as for tool_prefix
    int status;
    std::string out;  // "@" stands for the tool prefix
};

std::string with_prefix(std::string text, const std::string& prefix) {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, prefix);
    return text;
}

// A listing tool that ends with a non-zero status is named with its status.
// Without a usable listing the run stops before the output exists; with
// one, the run goes on as ever. All runs are in place.
TEST_F(Refusals, FailingListingTools) {
    const std::string real_objdump = std::string("\"") + REAL_PREFIX + "objdump\" \"$@\"";
    const std::string real_readelf = std::string("\"") + REAL_PREFIX + "readelf\" \"$@\"";
    const tool_case cases[] = {
        {"objdump fails silently", "exit 3", "REAL", 14,
         "@objdump ended with status 3\n@objdump gave no usable listing\n"},
        {"objdump fails with a complaint", "echo 'cannot read it'; exit 1", "REAL", 14,
         "@objdump ended with status 1\n@objdump gave no usable listing\n"},
        {"objdump killed", "kill -9 $$", "REAL", 14,
         "@objdump was ended by signal 9\n@objdump gave no usable listing\n"},
        {"readelf fails silently", "REAL", "exit 2", 14,
         "@readelf ended with status 2\n@readelf gave no usable listing\n"},
        {"both fail: objdump's failure ends the run", "exit 4", "exit 5", 14,
         "@objdump ended with status 4\n@objdump gave no usable listing\n"},
        {"objdump complains but lists", real_objdump + "; exit 1", "REAL", 0, "@objdump ended with status 1\n"},
        {"readelf complains but lists", "REAL", real_readelf + "; exit 1", 0, "@readelf ended with status 1\n"},
        {"both complain but list", real_objdump + "; exit 6", real_readelf + "; exit 7", 0,
         "@objdump ended with status 6\n@readelf ended with status 7\n"},
    };
    kit_test::temp_dir dir;
    const std::string module = assemble(dir, "branches");
    const std::string before = kit_test::read_file(module);
    const std::string slimmed = slimmed_copy(dir, module);
    int n = 0;
    for (const tool_case& c : cases) {
        std::string prefix = tool_prefix(dir, "tools" + std::to_string(++n), c.objdump, c.readelf, "REAL");
        std::string input = dir / "input.ko";
        kit_test::write_file(input, before);
        kit_test::run_result r = slim({"-i", input, "-c", prefix});
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, with_prefix(c.out, prefix)) << c.what;
        EXPECT_TRUE(kit_test::read_file(input) == (c.status == 0 ? slimmed : before)) << c.what;
        EXPECT_FALSE(kit_test::file_exists(input + ".slim")) << c.what;
    }
}

// A module that objdump cannot read, though its ELF header is in order.
TEST_F(Refusals, ModuleObjdumpCannotRead) {
    kit_test::temp_dir dir;
    std::string module = assemble(dir, "unreadable");
    std::string before = kit_test::read_file(module);
    kit_test::run_result r = slim({"-i", module, "-c", REAL_PREFIX});
    EXPECT_EQ(r.status, 14);
    EXPECT_EQ(r.out, std::string(REAL_PREFIX) + "objdump ended with status 1\n" + REAL_PREFIX +
                         "objdump gave no usable listing\n");
    EXPECT_TRUE(kit_test::read_file(module) == before);
    EXPECT_FALSE(kit_test::file_exists(module + ".slim"));
}

// objdump lists nothing until readelf has written all of a listing far
// longer than a pipe holds: the run only succeeds when both tools run at
// once and readelf's output is read while objdump's is awaited.
TEST_F(Refusals, ListingToolsRunSideBySide) {
    kit_test::temp_dir dir;
    std::string module = assemble(dir, "branches");
    std::string expected = slimmed_copy(dir, module);
    std::string done = dir / "readelf-done";
    std::string prefix = tool_prefix(
        dir, "side_by_side",
        "i=0; while [ ! -e " + done + " ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
        "[ -e " + done + " ] || exit 1\nexec \"" + REAL_PREFIX + "objdump\" \"$@\"",
        "\"" + std::string(REAL_PREFIX) + "readelf\" \"$@\"\nprintf \"\\nSymbol table 'padding'\\n\"\n"
        "yes 'a line of padding in a block that is not read' | head -n 40000\ntouch " + done,
        "REAL");
    kit_test::run_result r = slim({"-i", module, "-o", dir / "out.ko", "-c", prefix});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(kit_test::read_file(dir / "out.ko") == expected);
}

// An output that is a hard link of the input is the same file: the copy
// onto itself cannot go through the kernel and takes the maps instead.
TEST_F(Refusals, OutputThatIsTheInputUnderAnotherName) {
    kit_test::temp_dir dir;
    std::string module = assemble(dir, "branches");
    std::string expected = slimmed_copy(dir, module);
    std::string alias = dir / "alias.ko";
    ASSERT_EQ(link(module.c_str(), alias.c_str()), 0);
    kit_test::run_result r = slim({"-i", module, "-o", alias, "-c", REAL_PREFIX});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(kit_test::read_file(module) == expected);
}

}  // namespace
