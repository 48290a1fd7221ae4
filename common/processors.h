// How many processors this process may keep busy: the processors of its
// affinity mask, fewer where a cgroup v2 CPU limit applies to it.
#pragma once

#include <string>

// The count of the affinity mask, or the cgroup v2 limit of the process's
// cgroup or one of its ancestors when that is smaller; at least 1.
int usable_processors();

// The smallest CPU limit of the cgroup v2 hierarchy mounted at
// `cgroup_root`, for a process whose /proc/self/cgroup reads
// `proc_self_cgroup`: over the cgroup and its ancestors, each cpu.max of
// "QUOTA PERIOD" allows ceil(QUOTA / PERIOD) processors, "max PERIOD" none
// less than all. 0 when no limit applies (no v2 entry, no cpu.max files).
int cgroup_cpu_limit(const std::string& cgroup_root, const std::string& proc_self_cgroup);
