// sealimg: joins a file system image and its dm-verity hash image into one
// signed image, or with -show and -verify reads one back. This file tells
// the forms apart by their arguments and prints the usage text.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "key_files.h"
#include "table_make.h"
#include "vrty_build.h"
#include "vrty_show.h"
#include "vrty_verify.h"

namespace {

const char usage_text[] =
    "Usage:\n  %s fs_image hash_image vrty_image table_file [public_key_file] [private_key_file]\n"
    "  %s fs_image hash_image vrty_image table_file [public_key_file] [private_key_file] -e exponent\n"
    "  %s -table fs_image hash_image root_hash table_file\n"
    "  %s -keygen public_key_file private_key_file\n"
    "  %s -import key.pem public_key_file private_key_file\n"
    "  %s -show vrty_image\n"
    "  %s -verify vrty_image [public_key_file] [-e exponent] [-tree] [-salt hex]\n\n"
    "Options:\n"
    "  fs_image\tfile system image\n"
    "  hash_image\tfile system verity hash image\n"
    "  vrty_image\tdestination VRTY file system image\n"
    "  table_file\thash depth/hash algrithm/master hash/hash_sectors\n"
    "  public_key_file\tRSA key modulus file path\n"
    "  private_key_file\tRSA private key exponent file path\n"
    "  -table\twrite table_file from the verity superblock of hash_image and its root_hash\n"
    "  -keygen\tmake a 1024-bit RSA key pair with public exponent 65537 as key files\n"
    "  -import\tturn the 1024-bit RSA private key in key.pem into key files\n"
    "  -show\tprint the header, the layout and the verity superblock of vrty_image\n"
    "  -verify\tcheck the header, the layout and the signature of vrty_image\n"
    "  -e exponent\tRSA public exponent in decimal (default 65537)\n"
    "  -tree\talso check the file system region against its dm-verity hash tree\n"
    "  -salt hex\tsalt of a hash region without a verity superblock\n\n";

void usage(int argc, char** argv) {
    const char* name = argc > 0 && argv[0] ? argv[0] : "sealimg";
    std::fprintf(stderr, usage_text, name, name, name, name, name, name, name);
}

// The build form's arguments: four paths, up to two key files and -e.
// False for anything else.
bool parse_build(int argc, char** argv, build_args& a) {
    const char** positional[] = {&a.fs_image, &a.hash_image, &a.vrty_image, &a.table_file, &a.public_key_file,
                                 &a.private_key_file};
    std::size_t count = 0;
    for (int i = 1; i < argc; i++) {
        if (count >= 4 && std::strcmp(argv[i], "-e") == 0) {
            if (i + 1 >= argc) return false;
            a.exponent = argv[++i];
        } else if (count < std::size(positional)) {
            *positional[count++] = argv[i];
        } else {
            return false;
        }
    }
    return count >= 4;
}

int run(int argc, char** argv) {
    // The reading forms are told apart by their first argument.
    if (argc >= 2 && std::strcmp(argv[1], "-show") == 0) {
        if (argc != 3) {
            usage(argc, argv);
            return 1;
        }
        return vrty_show(argv[2]);
    }
    if (argc >= 2 && std::strcmp(argv[1], "-verify") == 0) {
        const int status = vrty_verify(argc - 2, argv + 2);
        if (status == 2) usage(argc, argv);
        return status == 0 ? 0 : 1;
    }
    if (argc >= 2 && std::strcmp(argv[1], "-table") == 0) {
        if (argc != 6) {
            usage(argc, argv);
            return 1;
        }
        return vrty_table_make(argv[2], argv[3], argv[4], argv[5]);
    }
    if (argc >= 2 && std::strcmp(argv[1], "-keygen") == 0) {
        if (argc != 4) {
            usage(argc, argv);
            return 1;
        }
        return vrty_keygen(argv[2], argv[3]);
    }
    if (argc >= 2 && std::strcmp(argv[1], "-import") == 0) {
        if (argc != 5) {
            usage(argc, argv);
            return 1;
        }
        return vrty_key_import(argv[2], argv[3], argv[4]);
    }
    build_args a;
    if (!parse_build(argc, argv, a)) {
        usage(argc, argv);
        return 1;
    }
    return vrty_build(a);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
