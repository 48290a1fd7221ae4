// depack: lists or extracts the contents of a squashfs image.
#include "depack/cli/run.h"

int main(int argc, char* argv[])
{
    return depack::run_depack(argc, argv);
}
