/*
 * Turns the arguments into a parsed_command_line that holds the settings of a run, an exit status
 * or an error for the caller to act on. parse_command_line answers --help and --version first,
 * then reads options up to the first argument without a leading dash. It refuses outputs and
 * options that clash, then takes that argument as the image and the rest as names to extract. The
 * small option readers return a value paired with a fatal, and the names from -ef files and from
 * the command line gather in the same cmd.paths.
 */
#include "depack/cli/command_line.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/program_info.h"

namespace depack {

// More inflating threads than this are refused: each holds a block buffer.
static constexpr int MOST_PROCESSORS = 1024;

// Only prints: -version does not end the parsing, so `-v a.img` shows this text and then goes on
// with the image.
static void print_version()
{
    printf("depack version 3.4 (2008/08/26)\n");
    printf("Copyright the depack authors.\n\n");
    printf("This program is free software: you may use, copy, change and pass it\n");
    printf("on under the terms of its licence. It comes with no warranty of any\n");
    printf("kind, to the extent the law allows.\n");
    printf("Released under the MIT licence; see the LICENSE file.\n");
}

// Takes the stream as a parameter because the same text goes to standard output for --help and
// into a memory buffer when it becomes an error message.
void print_usage(FILE* to, const char* program)
{
    fprintf(to, "SYNTAX: %s [options] filesystem [directories or files to extract]\n", program);
    fprintf(to, "\t-v[ersion]\t\tprint version, licence and copyright information\n");
    fprintf(to, "\t-d[est] <pathname>\textract to <pathname>, default \"squashfs-root\"\n");
    fprintf(to, "\t-n[o-progress]\t\tdon't display the progress bar\n");
    fprintf(to, "\t-p[rocessors] <number>\tuse <number> processors.  By default will use\n"
                    "\t\t\t\tnumber of processors available\n");
    fprintf(to, "\t-i[nfo]\t\t\tprint files as they are extracted\n");
    fprintf(to, "\t-li[nfo]\t\tprint files as they are extracted with file\n"
                    "\t\t\t\tattributes (like ls -l output)\n");
    fprintf(to, "\t-l[s]\t\t\tlist filesystem, but don't extract\n");
    fprintf(to, "\t-ll[s]\t\t\tlist filesystem with file attributes (like\n"
                    "\t\t\t\tls -l output), but don't extract\n");
    fprintf(to, "\t-f[orce]\t\tif file already exists then overwrite\n");
    fprintf(to, "\t-st[rict]\t\tend with status 2 when an entry could not be\n"
                "\t\t\t\tcreated or a name to extract is not in the\n"
                "\t\t\t\timage\n");
    fprintf(to, "\t-s[tat]\t\t\tdisplay filesystem superblock information\n");
    fprintf(to, "\t-e[f] <extract file>\tlist of directories or files to extract.\n"
                    "\t\t\t\tOne per line\n");
    fprintf(to, "\t-da[ta-queue] <size>\tSet data queue to <size> Mbytes.  Default %d\n"
                    "\t\t\t\tMbytes\n", DEFAULT_QUEUE_MBYTES);
    fprintf(to, "\t-fr[ag-queue] <size>\tSet fragment queue to <size> Mbytes.  Default %d\n"
                    "\t\t\t\tMbytes\n", DEFAULT_QUEUE_MBYTES);
    fprintf(to, "\t-r[egex]\t\ttreat extract names as POSIX regular expressions\n"
                    "\t\t\t\trather than use the default shell wildcard\n"
                    "\t\t\t\texpansion (globbing)\n");
    fprintf(to, "\t-no[-xattrs]\t\tdo not restore extended attributes\n");
    fprintf(to, "\t-o[ffset] <bytes>\tread the image at <bytes> of the file: decimal\n"
                    "\t\t\t\tor 0x hex, K, M or G for multiples of 1024;\n"
                    "\t\t\t\tauto takes the first squashfs superblock found\n");
    fprintf(to, "\t-sc[an]\t\t\tlist every squashfs superblock found in the\n"
                    "\t\t\t\tfile, one a line: offset (decimal and hex),\n"
                    "\t\t\t\tbyte order, version, compressor (4.0), bytes\n"
                    "\t\t\t\tused, inodes\n");
    fprintf(to, "\t-t[ar] <file>\t\twrite the selected entries as one pax archive\n"
                    "\t\t\t\tto <file> (- for standard output) instead\n"
                    "\t\t\t\tof extracting\n");
    fprintf(to, "\t-j[son]\t\t\tlist the image and the selected entries as\n"
                    "\t\t\t\tJSON lines instead of extracting\n");
}

// The usage text as the failure of a command line that cannot be run.
static fatal usage(const char* program)
{
    char* text = nullptr;
    size_t length = 0;
    // The stream grows its own buffer, so the usage text needs no size limit. If it cannot be
    // opened, the text goes straight to standard error and the failure returned is the already
    // reported kind.
    FILE* out = open_memstream(&text, &length);
    if (out == nullptr) {
        print_usage(stderr, program);
        return fatal::reported();
    }
    print_usage(out, program);
    // text may be used only after the stream is closed, and the buffer is then ours to free.
    fclose(out);
    // The text passes through "%s" because it contains the program name, where a percent sign
    // would otherwise be read as a format.
    fatal f = fatal::plain("%s", text);
    free(text);
    return f;
}

// Parses a decimal option value the way strtol does (leading blanks and a
// sign allowed). False when nothing or anything after the number is left,
// or when it does not fit an int; an empty value reads as 0.
static bool parse_number(const char* text, int* value)
{
    char* end;
    // strtol sets errno only on failure, so an ERANGE left by an earlier call would make a good
    // number look out of range.
    errno = 0;
    long number = strtol(text, &end, 10);
    // The int limits are tested apart from ERANGE because long may be wider: with a 64-bit long,
    // 3000000000 parses without error but is still refused. "12x" fails since end stops at the x.
    // On failure *value is left unset.
    if (*end != '\0' || errno == ERANGE || number > INT_MAX || number < INT_MIN)
        return false;
    *value = static_cast<int>(number);
    return true;
}

// Reads the value of a numeric option at argv[i], failing with `invalid`
// or `too_small` (both take the invocation name).
static fallible<int> numeric_option(int argc, char* argv[], int i, const char* invalid, const char* too_small)
{
    int value;
    // The bound is tested first, so an option that comes last on the line never has a missing
    // argument parsed.
    if (i >= argc || !parse_number(argv[i], &value))
        return {0, fatal::plain(invalid, argv[0])};
    // Zero and negative numbers are well formed, so "0" and "-5" get the too_small message while
    // "abc" gets the invalid one. An empty value reads as 0 and lands here too.
    if (value <= 0)
        return {0, fatal::plain(too_small, argv[0])};
    return {value, {}};
}

// Reads the file name value of `option` at argv[i], failing when it is
// missing.
static fallible<const char*> filename_option(int argc, char* argv[], int i, const char* option)
{
    // Only absence is an error: the value is taken as it stands, even when it is empty or begins
    // with a dash.
    if (i >= argc)
        return {nullptr, fatal::plain("%s: %s missing filename\n", argv[0], option)};
    return {argv[i], {}};
}

// The destination as the walk's paths begin: without trailing slashes,
// except for "/" itself.
static std::string destination_path(const char* dest)
{
    std::string path(dest);
    // Stopping at one character keeps "/" whole and leaves an empty string alone: "out//" becomes
    // "out", and "//" becomes "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Matches whole words only, so an abbreviation between the two forms, such as "-vers", is unknown,
// and the order of the tests in the option loop does not matter for "-l", "-ll" and "-li".
static bool is(const char* arg, const char* full, const char* brief)
{
    return strcmp(arg, full) == 0 || strcmp(arg, brief) == 0;
}

// Comes back in one of three ways: with error set through fail, with exit_status set through end,
// or with run filled in for the caller to carry out.
parsed_command_line parse_command_line(int argc, char* argv[])
{
    parsed_command_line result;
    command_line& cmd = result.run;
    run_options& o = cmd.options;
    // Points at this literal or into argv, and becomes a string of its own once all options are
    // read, so the last -dest wins.
    const char* dest = "squashfs-root";
    int version = 0;
    // Both lambdas move result out, so their value must be returned at once; result, cmd and o are
    // not to be used afterwards.
    auto fail = [&](fatal f) {
        result.error = std::move(f);
        return std::move(result);
    };
    auto end = [&](int status) {
        result.exit_status = status;
        return std::move(result);
    };

    // The effective user decides, as it is the one whose rights apply when files are created.
    o.root_process = geteuid() == 0;
    // The first option given that only extraction uses, which -tar and
    // -json refuse; -stat, which -tar refuses; -scan, which both refuse.
    const char* extraction_only = nullptr;
    const char* stat_given = nullptr;
    const char* scan_given = nullptr;
    // Keeps the first name only, so that a refusal names the option that came earliest: `-i -f` is
    // reported as -info.
    auto extraction_option = [&](const char* name) {
        if (extraction_only == nullptr) extraction_only = name;
    };

    // Looks at argv[1] alone and has to come before the loop, which knows no double-dash options:
    // `-i --help` ends as an unknown option.
    switch (long_request_of(argc, argv)) {
    case long_request::help:
        print_usage(stdout, argv[0]);
        return end(0);
    case long_request::version:
        fputs(version_line("depack").c_str(), stdout);
        return end(0);
    case long_request::none:
        break;
    }

    int i;
    // Options that take a value step i past it themselves. For `depack -d out a.img bin`, i is 1
    // at -d, 2 at out, and the loop stops with i at 3, the image; names start at 4. A value may
    // therefore begin with a dash, as in `-tar -`, and so may a name after the image.
    for (i = 1; i < argc && argv[i][0] == '-'; i++) {
        const char* arg = argv[i];
        if (is(arg, "-version", "-v")) {
            print_version();
            version = 1;
        } else if (is(arg, "-info", "-i")) {
            o.info = true;
            extraction_option("-info");
        } else if (is(arg, "-ls", "-l")) {
            // Leaves short_ls as it is, so a long listing asked for by -lls or -linfo stays long
            // whichever order they are given in.
            o.lsonly = true;
            extraction_option("-ls");
        } else if (is(arg, "-no-progress", "-n")) {
            o.progress = false;
        } else if (is(arg, "-dest", "-d")) {
            extraction_option("-dest");
            fallible<const char*> value = filename_option(argc, argv, ++i, "-dest");
            if (value.error.failed())
                return fail(value.error);
            dest = value.value;
        } else if (is(arg, "-processors", "-p")) {
            fallible<int> value = numeric_option(argc, argv, ++i,
                                                 "%s: -processors missing or invalid processor number\n",
                                                 "%s: -processors should be 1 or larger\n");
            if (value.error.failed())
                return fail(value.error);
            o.processors = value.value;
            // The limit is inclusive: 1024 is accepted and 1025 refused.
            if (o.processors > MOST_PROCESSORS)
                return fail(fatal::plain("%s: -processors should be %d or smaller\n", argv[0], MOST_PROCESSORS));
        } else if (is(arg, "-data-queue", "-da")) {
            fallible<int> value = numeric_option(argc, argv, ++i,
                                                 "%s: -data-queue missing or invalid queue size\n",
                                                 "%s: -data-queue should be 1 Mbyte or larger\n");
            if (value.error.failed())
                return fail(value.error);
            o.data_queue_mbytes = value.value;
        } else if (is(arg, "-frag-queue", "-fr")) {
            fallible<int> value = numeric_option(argc, argv, ++i,
                                                 "%s: -frag-queue missing or invalid queue size\n",
                                                 "%s: -frag-queue should be 1 Mbyte or larger\n");
            if (value.error.failed())
                return fail(value.error);
            o.fragment_queue_mbytes = value.value;
        } else if (is(arg, "-force", "-f")) {
            o.force = true;
            extraction_option("-force");
        } else if (is(arg, "-stat", "-s")) {
            cmd.stat_only = true;
            // Only tested for null later; the message spells the option out in full.
            stat_given = arg;
        } else if (is(arg, "-lls", "-ll")) {
            o.lsonly = true;
            extraction_option("-lls");
            o.short_ls = false;
        } else if (is(arg, "-linfo", "-li")) {
            o.info = true;
            extraction_option("-linfo");
            o.short_ls = false;
        } else if (is(arg, "-ef", "-e")) {
            fallible<const char*> file = filename_option(argc, argv, ++i, "-ef");
            if (file.error.failed())
                return fail(file.error);
            // use_regex holds what has been read so far, so -regex affects an -ef file only when
            // it is given before it. The option may be repeated, each file adding to the paths
            // already held.
            fallible<path_node*> added = process_extract_files(cmd.paths.release(), file.value, o.use_regex);
            // Ownership was released for the call, so the returned paths are taken back before the
            // error is tested; returning first would leave them without an owner.
            cmd.paths.reset(added.value);
            if (added.error.failed())
                return fail(added.error);
        } else if (is(arg, "-regex", "-r")) {
            o.use_regex = true;
        } else if (is(arg, "-no-xattrs", "-no")) {
            o.no_xattrs = true;
        } else if (is(arg, "-offset", "-o")) {
            fallible<offset_option> value = read_offset_option(argc, argv, ++i);
            if (value.error.failed())
                return fail(value.error);
            cmd.offset = value.value;
        } else if (is(arg, "-scan", "-sc")) {
            cmd.scan = true;
            scan_given = arg;
        } else if (is(arg, "-tar", "-t")) {
            fallible<const char*> file = filename_option(argc, argv, ++i, "-tar");
            if (file.error.failed())
                return fail(file.error);
            cmd.tar = true;
            cmd.tar_file = file.value;
        } else if (is(arg, "-json", "-j")) {
            cmd.json = true;
        } else if (is(arg, "-strict", "-st")) {
            o.strict = true;
        } else {
            // This line goes to standard error right away, while the usage text travels back as
            // the error, so the name of the bad option is printed ahead of it.
            report_unknown_option(stderr, argv[0], arg);
            return fail(usage(argv[0]));
        }
    }

    // Clashes are tested before the image is looked for, so they are reported even when no image
    // was named.
    if (cmd.tar && cmd.json)
        return fail(fatal::plain("%s: -tar and -json cannot be used together\n", argv[0]));
    if (cmd.tar || cmd.json) {
        const char* output = cmd.tar ? "-tar" : "-json";
        // The order here is a priority, not the order on the command line: `-scan -ls -json a.img`
        // is refused over -ls. -stat is refused with -tar only, so it can go together with -json.
        const char* refused = extraction_only != nullptr ? extraction_only
                              : scan_given != nullptr    ? "-scan"
                              : cmd.tar && stat_given    ? "-stat"
                                                         : nullptr;
        if (refused != nullptr)
            return fail(fatal::plain("%s: %s cannot be used with %s\n", argv[0], refused, output));
        // Neither draws the bar: -json writes to standard output, and -tar
        // may.
        o.progress = o.progress && cmd.tar && cmd.tar_file != "-";
    }

    // The bar is drawn on a terminal only, never into a log or a pipe.
    if (o.lsonly || o.info || !isatty(STDOUT_FILENO))
        o.progress = false;
    cmd.destination = destination_path(dest);

    // Every argument was used up by options, so there is no image. -version on its own has done
    // its work and ends with status 1; anything else is a usage error.
    if (i == argc) {
        if (version)
            return end(1);
        return fail(usage(argv[0]));
    }

    // The names follow the image, so all options are known by now and -regex applies to each of
    // them wherever it stood. Ownership of the paths passes through the call as it does for -ef.
    for (int n = i + 1; n < argc; n++) {
        fallible<path_node*> added = add_path(cmd.paths.release(), argv[n], argv[n], o.use_regex);
        cmd.paths.reset(added.value);
        if (added.error.failed())
            return fail(added.error);
    }

    // error and exit_status have not been touched on this path, which is how the caller can tell
    // that there is a run to carry out.
    cmd.image = argv[i];
    return result;
}

}  // namespace depack
