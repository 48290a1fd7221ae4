/*
 * Walks the arguments once and stores pointers into argv, not copies, so the vector must outlive
 * the weld_args. Kernel and output are required; ramdisk and alignment may stay null.
 */
#include "imgweld/scan_args.h"

#include <cstdio>

#include "common/program_info.h"

void print_usage(const char* program) {
    std::printf("Usage: %s -k -r -a -o\n", program);
    std::printf("\t -k [kernel] kernel path and file name\n");
    std::printf("\t -r [ramdisk] ramdisk file name\n");
    std::printf("\t -a [alignment] alignment byte count\n");
    std::printf("\t -o [output] output binary path and file name\n\n");
}

int scan_args(int argc, char* argv[], weld_args& args) {
    if (argc < 2) {
        print_usage(argv[0]);
        return 1;
    }
    // The last argument is only ever the value of the option before it.
    for (int i = 1; i < argc - 1; i++) {
        if (argv[i][0] != '-') continue;
        // Only the letter after the dash counts: "-kernel" reads as -k.
        switch (argv[i][1]) {
            case 'a':
            case 'A':
                // The loop bound keeps ++i inside the vector. The value is taken even if it starts
                // with a dash, and a repeated option overwrites the earlier one.
                args.alignment = argv[++i];
                break;
            case 'k':
            case 'K':
                args.kernel = argv[++i];
                break;
            case 'o':
            case 'O':
                args.output = argv[++i];
                break;
            case 'r':
            case 'R':
                args.ramdisk = argv[++i];
                break;
            default:
                report_unknown_option(stdout, "imgweld", argv[i]);
                print_usage(argv[0]);
                return 1;
        }
    }
    // After "-k a -o" the output is still null, as the scan stops before the last word.
    if (!args.kernel || !args.output) {
        print_usage(argv[0]);
        return 1;
    }
    return 0;
}
