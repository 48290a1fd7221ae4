// How many processors this process may keep busy: the processors of its
// affinity mask, fewer where a cgroup v2 CPU limit applies to it.
#pragma once

#include <string>

// The count of the affinity mask, or the cgroup CPU limit (v2, or v1's CFS
// quota) of the process's cgroup or one of its ancestors when that is
// smaller; at least 1.
int usable_processors();

// The smallest CPU limit of the cgroup v2 hierarchy mounted at
// `cgroup_root`, for a process whose /proc/self/cgroup reads
// `proc_self_cgroup`: over the cgroup and its ancestors, each cpu.max of
// "QUOTA PERIOD" allows ceil(QUOTA / PERIOD) processors, "max PERIOD" none
// less than all. 0 when no limit applies (no v2 entry, no cpu.max files).
int cgroup_cpu_limit(const std::string& cgroup_root, const std::string& proc_self_cgroup);

// The same for the cgroup v1 hierarchy of the cpu controller, mounted at
// `cgroup_root`/CONTROLLERS ("cpu" or "cpu,cpuacct", as /proc/self/cgroup
// names it): each cpu.cfs_quota_us of -1 is no limit, else it allows
// ceil(quota / cpu.cfs_period_us) processors. 0 when no limit applies.
int cgroup_v1_cpu_limit(const std::string& cgroup_root, const std::string& proc_self_cgroup);
