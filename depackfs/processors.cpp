/*
 * Wraps glibc's get_nprocs, turning a zero or negative count into 1.
 */
#include "depackfs/processors.h"

#include <sys/sysinfo.h>

namespace depackfs {

int worker_processors()
{
    int n = get_nprocs();
    return n > 0 ? n : 1;
}

}  // namespace depackfs
