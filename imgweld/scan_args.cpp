#include "scan_args.h"

#include <cstdio>

#include "program_info.h"

void PrintUsage(const char* szProgram) {
    printf("Usage: %s -k -r -a -o\n", szProgram);
    printf("\t -k [kernel] kernel path and file name\n");
    printf("\t -r [ramdisk] ramdisk file name\n");
    printf("\t -a [alignment] alignment byte count\n");
    printf("\t -o [output] output binary path and file name\n\n");
}

INT32 ScanArgs(int argc, char* argv[], WeldArgs* pArgs) {
    if (argc < 2) {
        PrintUsage(argv[0]);
        return 1;
    }
    // The last argument is only ever the value of the option before it.
    for (int i = 1; i < argc - 1; i++) {
        if (argv[i][0] != '-') continue;
        switch (argv[i][1]) {
            case 'a':
            case 'A':
                pArgs->szAlignment = argv[++i];
                break;
            case 'k':
            case 'K':
                pArgs->szKernel = argv[++i];
                break;
            case 'o':
            case 'O':
                pArgs->szOutput = argv[++i];
                break;
            case 'r':
            case 'R':
                pArgs->szRamdisk = argv[++i];
                break;
            default:
                report_unknown_option(stdout, "imgweld", argv[i]);
                PrintUsage(argv[0]);
                return 1;
        }
    }
    if (!pArgs->szKernel || !pArgs->szOutput) {
        PrintUsage(argv[0]);
        return 1;
    }
    return 0;
}
