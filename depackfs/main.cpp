// depackfs: mounts a squashfs image read-only.
#include "depackfs/run.h"

int main(int argc, char* argv[])
{
    return depackfs::run_depackfs(argc, argv);
}
