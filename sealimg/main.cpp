// sealimg: joins a file system image and its dm-verity hash image into one
// signed image, or with -show and -verify reads one back. This file tells
// the forms apart by their arguments and prints the usage text.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "common/program_info.h"
#include "sealimg/vrty/build.h"
#include "sealimg/vrty/hash_make.h"
#include "sealimg/vrty/key_files.h"
#include "sealimg/vrty/root_signature.h"
#include "sealimg/vrty/show.h"
#include "sealimg/vrty/table_make.h"
#include "sealimg/vrty/verify.h"

namespace {

// Holds nine %s, one for each form, and usage passes the name nine times. A new form needs one
// more of both, because too few printf arguments are undefined behaviour; a plain percent sign in
// the text would have to be written %%.
const char usage_text[] =
    "Usage:\n  %s fs_image hash_image vrty_image table_file [public_key_file] [private_key_file]\n"
    "  %s fs_image hash_image vrty_image table_file [public_key_file] [private_key_file] -e exponent\n"
    "  %s -hash fs_image hash_image table_file [-salt hex|-salt random] [-block-size N]\n"
    "  %s -table fs_image hash_image root_hash table_file\n"
    "  %s -keygen public_key_file private_key_file\n"
    "  %s -import key.pem public_key_file private_key_file\n"
    "  %s -sign-root vrty_image cert.pem key.pem out.p7s\n"
    "  %s -show vrty_image\n"
    "  %s -verify vrty_image [public_key_file] [-e exponent] [-tree] [-salt hex] [-root-signature out.p7s cert.pem]\n\n"
    "Options:\n"
    "  fs_image\tfile system image\n"
    "  hash_image\tfile system verity hash image\n"
    "  vrty_image\tdestination VRTY file system image\n"
    "  table_file\thash depth/hash algrithm/master hash/hash_sectors\n"
    "  public_key_file\tRSA key modulus file path\n"
    "  private_key_file\tRSA private key exponent file path\n"
    "  -hash\twrite the dm-verity hash image of fs_image and its table_file, print the root hash\n"
    "  -table\twrite table_file from the verity superblock of hash_image and its root_hash\n"
    "  -keygen\tmake a 1024-bit RSA key pair with public exponent 65537 as key files\n"
    "  -import\tturn the 1024-bit RSA private key in key.pem into key files\n"
    "  -sign-root\twrite out.p7s, the PKCS#7 signature of the root hash of vrty_image for the kernel, with\n"
    "\tthe RSA (2048 to 4096 bits) or ECDSA (P-256, P-384) key.pem (or a key URI) of cert.pem\n"
    "  -show\tprint the header, the layout and the verity superblock of vrty_image\n"
    "  -verify\tcheck the header, the layout and the signature of vrty_image\n"
    "  -e exponent\tRSA public exponent in decimal (default 65537)\n"
    "  -root-signature\talso check the root hash signature out.p7s against cert.pem\n"
    "  -tree\talso check the file system region against its dm-verity hash tree\n"
    "  -salt hex\tsalt of a hash region without a verity superblock; with -hash the salt of\n"
    "\tthe new hash image: hex digits, - for none, or random (32 random bytes, the default)\n"
    "  -block-size N\tdata and hash block size of the new hash image (default 4096)\n\n";

void usage(std::FILE* to, int argc, char** argv) {
    // argc may be 0 and argv[0] null when the caller of exec passes no name, hence the fixed one.
    const char* name = argc > 0 && argv[0] ? argv[0] : "sealimg";
    std::fprintf(to, usage_text, name, name, name, name, name, name, name, name, name);
}

// A wrong command line: the usage text on standard error, after the name
// of the unknown option when that is what was wrong.
int refuse(int argc, char** argv, const char* unknown_option = nullptr) {
    // Null means that no single option was to blame, for instance when a path is missing; the
    // usage text then stands alone.
    if (unknown_option) report_unknown_option(stderr, "sealimg", unknown_option);
    usage(stderr, argc, argv);
    return 1;
}

// A lone - does not count as an option, so it can stand for a path; an empty argument fails the
// first test.
bool is_option(const char* arg) { return arg[0] == '-' && arg[1] != '\0'; }

// The build form's arguments: four paths, up to two key files and -e.
// False for anything else; `unknown` is set to an option it does not know.
bool parse_build(int argc, char** argv, build_args& a, const char*& unknown) {
    // Paths are told apart by position alone: the n-th one taken fills the n-th pointer here, the
    // first four being required.
    const char** positional[] = {&a.fs_image, &a.hash_image, &a.vrty_image, &a.table_file, &a.public_key_file,
                                 &a.private_key_file};
    std::size_t count = 0;
    for (int i = 1; i < argc; i++) {
        // -e counts only once the four required paths are in, but may then stand before, between
        // or after the key files; given twice, the last one wins.
        if (count >= 4 && std::strcmp(argv[i], "-e") == 0) {
            if (i + 1 >= argc) return false;
            a.exponent = argv[++i];
        } else if ((count == 0 || count >= 4) && is_option(argv[i])) {
            // Dashes are tested on the first argument, which could be a mistyped form such as
            // -shw, and again after the fourth path. The second to fourth arguments are taken as
            // paths even when they begin with a dash.
            unknown = argv[i];
            return false;
        } else if (count < std::size(positional)) {
            *positional[count++] = argv[i];
        } else {
            return false;
        }
    }
    return count >= 4;
}

// The forms with a fixed count of paths after their option.
struct fixed_form {
    const char* option;
    int paths;
    int (*run)(char** paths);
};

// Each function reads p[0] up to p[paths - 1], so the count and the lambda have to change
// together. The lambdas capture nothing, which lets them convert to plain function pointers.
const fixed_form fixed_forms[] = {
    {"-show", 1, [](char** p) { return vrty_show(p[0]); }},
    {"-table", 4, [](char** p) { return vrty_table_make(p[0], p[1], p[2], p[3]); }},
    {"-keygen", 2, [](char** p) { return vrty_keygen(p[0], p[1]); }},
    {"-import", 3, [](char** p) { return vrty_key_import(p[0], p[1], p[2]); }},
    {"-sign-root", 4, [](char** p) { return vrty_sign_root(p[0], p[1], p[2], p[3]); }},
};

int run(int argc, char** argv) {
    // Requests for help or the version are answered first, on standard output with status 0,
    // unlike the usage text of refuse.
    switch (long_request_of(argc, argv)) {
    case long_request::help:
        usage(stdout, argc, argv);
        return 0;
    case long_request::version:
        std::fputs(version_line("sealimg").c_str(), stdout);
        return 0;
    case long_request::none:
        break;
    }
    // The other forms are told apart by their first argument.
    if (argc >= 2) {
        // The program name and the option add 2 to the count: -table with its 4 paths needs argc
        // to be 6.
        for (const fixed_form& f : fixed_forms)
            if (std::strcmp(argv[1], f.option) == 0) return argc == f.paths + 2 ? f.run(argv + 2) : refuse(argc, argv);
        if (std::strcmp(argv[1], "-hash") == 0) {
            const char* unknown = nullptr;
            const int status = vrty_hash_make(argc - 2, argv + 2, unknown);
            // Status 2 is kept for a command line that did not parse; the usage text then follows
            // and the program ends with 1.
            return status == 2 ? refuse(argc, argv, unknown) : status;
        }
        if (std::strcmp(argv[1], "-verify") == 0) {
            const char* unknown = nullptr;
            const int status = vrty_verify(argc - 2, argv + 2, unknown);
            if (status == 2) return refuse(argc, argv, unknown);
            return status == 0 ? 0 : 1;
        }
    }
    // Anything not matched above is read as the build form, so an unknown first option such as
    // -foo ends up in parse_build, which names it.
    build_args a;
    const char* unknown = nullptr;
    if (!parse_build(argc, argv, a, unknown)) return refuse(argc, argv, unknown);
    return vrty_build(a);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
