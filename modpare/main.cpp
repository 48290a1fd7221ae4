// modpare: makes a relocatable ARM kernel module smaller. Branches whose
// target lies in their own section are resolved in a copy of the module,
// their relocation entries and all R_ARM_NONE entries dropped, the REL
// sections shrunk, and the result stripped. A signed module is refused,
// as slimming loses its signature, unless -u drops the signature.
#include <getopt.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/program_info.h"
#include "modpare/exit_status.h"
#include "modpare/module_files.h"
#include "modpare/module_header.h"
#include "modpare/module_signature.h"
#include "modpare/readelf_listing.h"
#include "modpare/slim_maps.h"
#include "modpare/symbol_listing.h"
#include "modpare/tool_output.h"
#include "modpare/tool_run.h"

namespace {

// The generated output name must stay shorter than this.
constexpr size_t PATH_MAX_LEN = 4096;

struct slim_options {
    const char* input = nullptr;
    const char* output = nullptr;
    const char* prefix = nullptr;
    bool drop_signature = false;  // -u
};

void print_usage(const char* invoked) {
    printf("Usage:\n\t%s -i input.ko [-o output.ko] [-u] -c cross-compile-prefix\n", invoked);
}

// An unknown option is named on standard output, where the usage text
// goes; a missing option argument is reported on standard error in the C
// library's words. Either is otherwise ignored.
slim_options parse_options(int argc, char** argv) {
    // There are no long options: the empty table only makes the parser take
    // a "--word" whole instead of letter by letter.
    static const option no_long_options[] = {{nullptr, 0, nullptr, 0}};
    slim_options options;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":i:o:c:u", no_long_options, nullptr)) != -1) {
        switch (c) {
        case 'i': options.input = optarg; break;
        case 'o': options.output = optarg; break;
        case 'c': options.prefix = optarg; break;
        case 'u': options.drop_signature = true; break;
        case ':': fprintf(stderr, "%s: option requires an argument -- '%c'\n", argv[0], optopt); break;
        default: {
            std::string word = optopt ? std::string("-") + char(optopt) : std::string(argv[optind - 1]);
            report_unknown_option(stdout, "modpare", word.c_str());
        }
        }
    }
    return options;
}

// strip drops a signature appended to the module, and a kernel that
// enforces signatures then refuses the module: a signed module is refused
// unless -u drops the signature knowingly. Returns 0, with the module cut
// before a dropped signature, or EXIT_SIGNED after printing why.
int keep_or_drop_signature(input_module& in, const char* path, bool drop) {
    appended_signature signature = find_signature(static_cast<const uint8_t*>(in.map), in.length);
    if (!signature.present) return EXIT_OK;
    if (!signature.damage.empty()) {
        printf("%s ends with a module signature whose record is damaged (%s), so where the module "
               "ends is unknown; slim the unsigned module and sign it after slimming\n",
               path, signature.damage.c_str());
        return EXIT_SIGNED;
    }
    if (!drop) {
        printf("%s is signed: slimming would drop its appended signature, and a kernel that enforces "
               "module signatures would refuse it; slim the unsigned module and sign it after "
               "slimming, or give -u to drop the signature\n",
               path);
        return EXIT_SIGNED;
    }
    printf("%s: dropping its module signature (%zu bytes); sign the slimmed module before a kernel "
           "that enforces signatures loads it\n",
           path, in.length - signature.module_length);
    in.module_length = signature.module_length;
    return EXIT_OK;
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

// Says how a listing tool ended when it failed. Returns 0, or
// EXIT_TOOL_FAILED when it also listed nothing usable.
int tool_finished(const std::string& tool, int wait_status, bool listed) {
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) != 0)
        printf("%s ended with status %d\n", tool.c_str(), WEXITSTATUS(wait_status));
    else if (WIFSIGNALED(wait_status))
        printf("%s was ended by signal %d\n", tool.c_str(), WTERMSIG(wait_status));
    else
        return EXIT_OK;
    if (listed) return EXIT_OK;
    printf("%s gave no usable listing\n", tool.c_str());
    return EXIT_TOOL_FAILED;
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

    input_module in;
    if (int status = open_input(input, in)) return status;
    if (int status = check_module_header(static_cast<const uint8_t*>(in.map), in.length, input))
        return status;
    if (int status = keep_or_drop_signature(in, input, options.drop_signature)) return status;

    std::vector<std::string> objdump_argv, readelf_argv;
    if (int status = tool_command(options.prefix, "objdump", {"-wt", input}, objdump_argv)) return status;
    if (int status = tool_command(options.prefix, "readelf", {"-WrhS", input}, readelf_argv)) return status;

    // Both tools run at once. objdump's symbol listing is read as it comes
    // while readelf's output is gathered; readelf's listing, which needs the
    // symbols, is then read as it comes.
    tool_process objdump;
    if (int error = start_tool(objdump_argv, true, objdump)) {
        printf("exec %s failed: %s\n", command_text(objdump_argv).c_str(), strerror(error));
        return EXIT_EXEC;
    }
    tool_process readelf;
    bool readelf_started = start_tool(readelf_argv, true, readelf) == 0;
    tool_output symbol_text, readelf_text;
    symbol_text.fd = objdump.output.get();
    readelf_text.fd = readelf.output.get();
    readelf_text.ended = !readelf_started;

    symbol_listing symbols;
    while (!symbol_text.ended) {
        read_either(symbol_text, readelf_text);
        while (char* line = next_line(symbol_text)) symbol_listing_line(symbols, line, maps);
    }
    if (int status = tool_finished(objdump_argv[0], wait_tool(objdump), symbols.in_table)) return status;
    if (!readelf_started) {
        printf("exec %s failed\n", command_text(readelf_argv).c_str());
        return EXIT_EXEC;
    }

    // The output is made when the listing's first block begins (lines before
    // it change nothing), so that a readelf that fails to list the module
    // leaves no output behind.
    output_module out;
    bool listed = false;
    readelf_state state;
    for (;;) {
        char* line = next_line(readelf_text);
        if (!line) {
            if (readelf_text.ended) break;
            read_more(readelf_text);
            continue;
        }
        if (!listed) {
            if (!opens_block(line)) continue;
            if (int status = make_output(output, in, out)) return status;
            listed = true;
        }
        if (int status = readelf_line(state, line, maps, out.image)) return status;
    }
    if (listed) readelf_end(state, out.image);
    if (int status = tool_finished(readelf_argv[0], wait_tool(readelf), listed)) return status;
    // A listing without any block leaves the output a plain copy.
    if (!listed) {
        if (int status = make_output(output, in, out)) return status;
    }
    close_output(out);

    std::vector<std::string> argv;
    if (int status = tool_command(options.prefix, "strip",
                                  {"--strip-unneeded", "-R", ".note", "-R", ".comment", output},
                                  argv))
        return status;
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
    const char* invoked = argc > 0 ? argv[0] : "modpare";
    switch (long_request_of(argc, argv)) {
    case long_request::help: print_usage(invoked); return EXIT_OK;
    case long_request::version: fputs(version_line("modpare").c_str(), stdout); return EXIT_OK;
    case long_request::none: break;
    }
    slim_options options = parse_options(argc, argv);
    if (!options.input || !options.prefix) {
        print_usage(invoked);
        return EXIT_USAGE;
    }
    int status = slim(options);
    fflush(stdout);
    return status;
}
