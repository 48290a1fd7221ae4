// Test modules built with the ARM cross toolchain, and tool prefixes that
// stand in for parts of it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files.h"
#include "run.h"

namespace mp_test {

// Base of the test suites that need the ARM cross binutils: without them
// each of their tests is skipped with the reason.
class with_toolchain : public testing::Test {
protected:
    void SetUp() override;
};

extern const char* const MODPARE;      // the built program
extern const char* const REAL_PREFIX;  // the installed cross toolchain

// Runs a tool and throws with its messages when it fails.
void must_run(const std::vector<std::string>& argv);

// Assembles fixtures/<name>.s into dir/<name>.o.
std::string assemble(const kit_test::temp_dir& dir, const std::string& name,
                     const std::vector<std::string>& flags = {});

// Joins objects into one relocatable module with "ld -r".
std::string join(const kit_test::temp_dir& dir, const std::vector<std::string>& objects,
                 const std::string& name);

// Runs the linker on `module` with `flags` into dir/<name>.
std::string linked(const kit_test::temp_dir& dir, const std::string& module,
                   const std::vector<std::string>& flags, const std::string& name);

// Links `module` at a fixed address, undefined symbols placed by `defsyms`
// ("name=value"), and returns its allocated sections as one flat image.
std::string linked_image(const kit_test::temp_dir& dir, const std::string& module,
                         const std::vector<std::string>& defsyms);

// A prefix under dir/<name>/ whose tools are shell scripts with the given
// bodies; an empty body leaves that tool missing. "REAL" as a body links the
// installed tool instead.
std::string tool_prefix(const kit_test::temp_dir& dir, const std::string& name,
                        const std::string& objdump, const std::string& readelf,
                        const std::string& strip);

// The real objdump and readelf with a strip that does nothing, so the
// rewritten module can be inspected exactly as modpare left it.
std::string unstripped_prefix(const kit_test::temp_dir& dir);

// Runs modpare with `args`.
kit_test::run_result slim(const std::vector<std::string>& args);

}  // namespace mp_test
