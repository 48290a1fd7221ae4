// The processor count: the cgroup limits read from made-up hierarchies.
#include <sched.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "common/processors.h"
#include "files.h"

namespace {

// The limit tests build small cgroup trees in a temporary folder and pass the root, with made-up
// cgroup membership text, to the function under test, where an answer of 0 stands for no limit.
// Folders are made first because the limit files are then written into them. The version 2 test
// leaves out files whose text is empty, while the version 1 test starts from unlimited quotas and
// overwrites some. The last test works on the calling thread's real affinity mask and puts it
// back.
void make_dirs(const std::string& path) {
    // Starting at 1 skips the leading slash: /a/b makes /a here and /a/b after the loop. Folders
    // that exist already make mkdir fail, which is ignored.
    for (std::size_t at = 1; (at = path.find('/', at)) != std::string::npos; at++)
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

}  // namespace

TEST(CgroupCpuLimit, SmallestLimitOnTheWayUp) {
    struct Case {
        const char* name;
        std::string root_max, parent_max, own_max, proc_self_cgroup;
        int limit;
    };
    const std::string v2 = "0::/parent/own\n";
    // Each limit is a quota and a period: 150000 over 100000 is 1.5 processors, expected as 2.
    // With 3 at the parent and 8 below it, 3 is expected.
    const Case cases[] = {
        {"no limit anywhere", "", "", "", v2, 0},
        {"max means no limit", "", "max 100000", "max 100000\n", v2, 0},
        {"whole processors", "", "", "200000 100000\n", v2, 2},
        {"a part rounds up", "", "", "150000 100000\n", v2, 2},
        {"less than one is one", "", "", "1000 100000\n", v2, 1},
        {"the parent's smaller limit binds", "", "300000 100000", "800000 100000", v2, 3},
        {"the own smaller limit binds", "", "300000 100000", "100000 100000", v2, 1},
        // A container's own cgroup is its root.
        {"the root's limit", "400000 100000", "", "", "0::/\n", 4},
        {"v1 lines only", "", "", "100000 100000", "4:memory:/x\n1:cpu:/parent/own\n", 0},
        {"v2 line after v1 lines", "", "", "100000 100000", "4:memory:/x\n0::/parent/own\n", 1},
        {"text that is not a limit", "", "", "lots 100000", v2, 0},
        {"a period of zero", "", "", "100000 0", v2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kit_test::temp_dir dir;
        const std::string root = dir / "cgroup";
        make_dirs(root + "/parent/own");
        if (!c.root_max.empty()) kit_test::write_file(root + "/cpu.max", c.root_max);
        if (!c.parent_max.empty()) kit_test::write_file(root + "/parent/cpu.max", c.parent_max);
        if (!c.own_max.empty()) kit_test::write_file(root + "/parent/own/cpu.max", c.own_max);
        EXPECT_EQ(cgroup_cpu_limit(root, c.proc_self_cgroup), c.limit);
    }
}

TEST(CgroupV1CpuLimit, QuotaOfTheCpuHierarchyOnTheWayUp) {
    struct Case {
        const char* name;
        std::string root_quota, own_quota, proc_self_cgroup;
        int limit;
    };
    const std::string mine = "4:memory:/x\n2:cpu,cpuacct:/parent/own\n";
    // The period is 100000 throughout, so a quota of 250000 is 2.5 processors, expected as 3,
    // unless the root's 100000 brings it down to 1.
    const Case cases[] = {
        {"no quota anywhere", "-1", "-1", mine, 0},
        {"the own quota", "-1", "250000", mine, 3},
        {"the root's smaller quota binds", "100000", "250000", mine, 1},
        // A container sees its own cgroup at the hierarchy's root while the
        // path names it on the host: the missing folders are passed by.
        {"a path the mount does not hold", "200000", "-1", "2:cpu,cpuacct:/docker/abc\n", 2},
        {"no cpu line", "-1", "100000", "4:memory:/parent/own\n0::/\n", 0},
        {"cpuset is not cpu", "-1", "100000", "3:cpuset:/parent/own\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kit_test::temp_dir dir;
        const std::string root = dir / "cgroup", cpu = root + "/cpu,cpuacct";
        make_dirs(cpu + "/parent/own");
        make_dirs(root + "/cpuset/parent/own");
        // A quota of -1 means no limit; the middle folder keeps it, so only the root and own
        // quotas vary.
        for (const std::string& at : {cpu, cpu + "/parent", cpu + "/parent/own", root + "/cpuset/parent/own"}) {
            kit_test::write_file(at + "/cpu.cfs_period_us", "100000\n");
            kit_test::write_file(at + "/cpu.cfs_quota_us", "-1\n");
        }
        kit_test::write_file(cpu + "/cpu.cfs_quota_us", c.root_quota + "\n");
        kit_test::write_file(cpu + "/parent/own/cpu.cfs_quota_us", c.own_quota + "\n");
        // This quota would give 1 if a cpuset line were taken for the cpu one; the case expects 0.
        kit_test::write_file(root + "/cpuset/parent/own/cpu.cfs_quota_us", "100000\n");
        EXPECT_EQ(cgroup_v1_cpu_limit(root, c.proc_self_cgroup), c.limit);
    }
}

TEST(UsableProcessors, AtLeastOneAndNoMoreThanTheAffinityMask) {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int n = usable_processors();
    EXPECT_GE(n, 1);
    EXPECT_LE(n, CPU_COUNT(&set));
    // One processor in the mask gives 1.
    cpu_set_t one;
    CPU_ZERO(&one);
    // The processor is picked from the current mask, since the system refuses a mask without a
    // usable one.
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &set)) {
            CPU_SET(i, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(usable_processors(), 1);
    // Without this, later tests on this thread would stay confined to one processor.
    sched_setaffinity(0, sizeof set, &set);
}
