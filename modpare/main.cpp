// modpare: makes a relocatable ARM kernel module smaller. Branches whose
// target lies in their own section are resolved in a copy of the module,
// their relocation entries and all R_ARM_NONE entries dropped, the REL
// sections shrunk, and the result stripped.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "exit_status.h"
#include "module_image.h"
#include "readelf_listing.h"
#include "slim_maps.h"
#include "symbol_listing.h"
#include "tool_run.h"

namespace {

// The generated output name must stay shorter than this.
constexpr size_t PATH_MAX_LEN = 4096;

struct slim_options {
    const char* input = nullptr;
    const char* output = nullptr;
    const char* prefix = nullptr;
};

slim_options parse_options(int argc, char** argv) {
    slim_options options;
    int c;
    while ((c = getopt(argc, argv, "i:o:c:")) != -1) {
        switch (c) {
        case 'i': options.input = optarg; break;
        case 'o': options.output = optarg; break;
        case 'c': options.prefix = optarg; break;
        default: break;  // getopt has reported it
        }
    }
    return options;
}

// Builds the tool's command and checks its length; 0 or EXIT_COMMAND_TOO_LONG.
int tool_command(const char* prefix, const char* tool, std::vector<std::string> args,
                 std::vector<std::string>& argv) {
    argv.clear();
    argv.push_back(std::string(prefix) + tool);
    argv.insert(argv.end(), args.begin(), args.end());
    if (command_text(argv).size() >= COMMAND_MAX) {
        printf("command too long\n");
        return EXIT_COMMAND_TOO_LONG;
    }
    return EXIT_OK;
}

int slim(const slim_options& options) {
    slim_maps maps;
    const char* input = options.input;

    bool in_place = !options.output || strcmp(options.output, input) == 0;
    std::string output = in_place ? std::string(input) + ".slim" : options.output;
    if (in_place && output.size() >= PATH_MAX_LEN) {
        printf("input file path too long\n");
        return EXIT_PATH_TOO_LONG;
    }

    int in_fd = open(input, O_RDONLY | O_CLOEXEC);
    if (in_fd < 0) {
        printf("Open file %s error\n", input);
        return EXIT_OPEN_INPUT;
    }
    off_t end = lseek(in_fd, 0, SEEK_END);
    void* in_map = end > 0 ? mmap(nullptr, size_t(end), PROT_READ, MAP_SHARED, in_fd, 0) : MAP_FAILED;
    if (in_map == MAP_FAILED) {
        printf("MMAP input file %s error\n", input);
        return EXIT_MAP_INPUT;
    }
    size_t length = size_t(end);

    std::vector<std::string> argv;
    if (int status = tool_command(options.prefix, "objdump", {"-wt", input}, argv)) return status;
    tool_process objdump;
    if (int error = start_tool(argv, true, objdump)) {
        printf("exec %s failed: %s\n", command_text(argv).c_str(), strerror(error));
        return EXIT_EXEC;
    }
    read_symbol_listing(objdump.output, maps);
    wait_tool(objdump);

    if (int status = tool_command(options.prefix, "readelf", {"-WrhS", input}, argv)) return status;
    tool_process readelf;
    if (start_tool(argv, true, readelf) != 0) {
        printf("exec %s failed\n", command_text(argv).c_str());
        return EXIT_EXEC;
    }

    // The output is made at least as long as the input but never truncated.
    int out_fd = open(output.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (out_fd < 0) {
        printf("Open output file %s error\n", output.c_str());
        return EXIT_OPEN_OUTPUT;
    }
    // A map beyond the file's end would fault on first touch, so a failed
    // extension counts as a failed map.
    const char byte = 0;
    void* out_map = pwrite(out_fd, &byte, 1, off_t(length - 1)) == 1
                        ? mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, out_fd, 0)
                        : MAP_FAILED;
    if (out_map == MAP_FAILED) {
        printf("MMAP output file %s error\n", output.c_str());
        return EXIT_MAP_OUTPUT;
    }
    module_image image{static_cast<uint8_t*>(out_map), length};
    memmove(image.data, in_map, length);

    int status = read_readelf_listing(readelf.output, maps, image);
    wait_tool(readelf);
    close(out_fd);
    munmap(out_map, length);
    if (status != EXIT_OK) return status;

    if (int strip_status = tool_command(options.prefix, "strip",
                                        {"--strip-unneeded", "-R", ".note", "-R", ".comment", output},
                                        argv))
        return strip_status;
    tool_process strip;
    // A strip that fails leaves the rewritten, unstripped module.
    if (int error = start_tool(argv, false, strip))
        printf("exec %s failed: %s\n", command_text(argv).c_str(), strerror(error));
    wait_tool(strip);

    if (in_place && rename(output.c_str(), input) != 0) {
        printf("mv %s %s failed\n", output.c_str(), input);
        return EXIT_RENAME;
    }
    return EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
    slim_options options = parse_options(argc, argv);
    if (!options.input || !options.prefix) {
        printf("Usage:\n\t./modpare -i input.ko -o output.ko -c cross-compile-prefix\n");
        return EXIT_USAGE;
    }
    int status = slim(options);
    fflush(stdout);
    return status;
}
