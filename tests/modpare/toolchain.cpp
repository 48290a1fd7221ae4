/*
 * Builds ARM test modules by running the cross binutils as child processes, then runs modpare on
 * them. Fixtures go through assemble and may be merged by join; linked and linked_image take the
 * resulting module further. Those steps run through must_run, so a failing tool throws at once and
 * no later step works on a missing file. slim instead hands back the result as it is, because a
 * test may expect modpare to fail.
 */
#include "toolchain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace mp_test {

const char* const MODPARE = MODPARE_BIN;
const char* const REAL_PREFIX = ARM_PREFIX;

void with_toolchain::SetUp() {
    // The macro is a string literal, so its first character is nonzero exactly when some tool is
    // missing. A skip in SetUp also keeps the test body from running.
    if (*ARM_TOOLS_MISSING)
        GTEST_SKIP() << "the ARM cross binutils are not installed (missing: " ARM_TOOLS_MISSING
                        "); scripts/setup.sh installs binutils-arm-linux-gnueabi";
}

void must_run(const std::vector<std::string>& argv) {
    kit_test::run_result r = kit_test::run(argv);
    if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.out + r.err);
}

std::string assemble(const kit_test::temp_dir& dir, const std::string& name,
                     const std::vector<std::string>& flags) {
    std::string object = dir / (name + ".o");
    std::vector<std::string> argv = {ARM_AS};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {"-o", object, std::string(FIXTURES_DIR) + "/" + name + ".s"});
    must_run(argv);
    return object;
}

std::string join(const kit_test::temp_dir& dir, const std::vector<std::string>& objects,
                 const std::string& name) {
    std::string module = dir / name;
    std::vector<std::string> argv = {ARM_LD, "-r", "-o", module};
    argv.insert(argv.end(), objects.begin(), objects.end());
    must_run(argv);
    return module;
}

std::string linked(const kit_test::temp_dir& dir, const std::string& module,
                   const std::vector<std::string>& flags, const std::string& name) {
    std::vector<std::string> argv = {ARM_LD};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {"-o", dir / name, module});
    must_run(argv);
    return dir / name;
}

std::string linked_image(const kit_test::temp_dir& dir, const std::string& module,
                         const std::vector<std::string>& defsyms) {
    // The counter lasts for the whole process, so repeated calls in one directory write
    // linked1.elf, linked2.elf and so on without overwriting each other.
    static int count = 0;
    std::string base = dir / ("linked" + std::to_string(++count));
    // An explicit entry of 0 keeps ld from looking for a start symbol, which a module need not
    // have.
    std::vector<std::string> argv = {ARM_LD, "-Ttext=0x10000", "-e", "0", "-o", base + ".elf"};
    for (const std::string& d : defsyms) argv.insert(argv.end(), {"--defsym", d});
    argv.push_back(module);
    must_run(argv);
    // A raw binary has no headers: byte 0 is the lowest loaded section, and gaps between sections
    // are filled.
    must_run({ARM_OBJCOPY, "-O", "binary", base + ".elf", base + ".bin"});
    return kit_test::read_file(base + ".bin");
}

std::string tool_prefix(const kit_test::temp_dir& dir, const std::string& name,
                        const std::string& objdump, const std::string& readelf,
                        const std::string& strip) {
    std::string folder = dir / name;
    mkdir(folder.c_str(), 0755);
    // The prefix ends in the middle of a file name: appending "objdump" gives <folder>/t-objdump,
    // the way a cross prefix is used.
    std::string prefix = folder + "/t-";
    for (auto [tool, body] : {std::pair{"objdump", objdump}, {"readelf", readelf}, {"strip", strip}}) {
        std::string path = prefix + tool;
        // With no file created under the prefix, running this tool fails as if it were not
        // installed.
        if (body.empty()) continue;
        if (body == "REAL") {
            if (symlink((REAL_PREFIX + std::string(tool)).c_str(), path.c_str()) != 0)
                throw std::runtime_error("symlink failed: " + path);
            continue;
        }
        kit_test::write_file(path, "#!/bin/sh\n" + body + "\n");
        // The script is started by its path, so it needs the execute bit.
        chmod(path.c_str(), 0755);
    }
    return prefix;
}

std::string unstripped_prefix(const kit_test::temp_dir& dir) {
    return tool_prefix(dir, "unstripped", "REAL", "REAL", "exit 0");
}

kit_test::run_result slim(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {MODPARE};
    argv.insert(argv.end(), args.begin(), args.end());
    return kit_test::run(argv);
}

}  // namespace mp_test
