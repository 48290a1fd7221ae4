#include "common/processors.h"

#include <sched.h>

#include <fstream>
#include <sstream>

namespace {

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The path of the cgroup v2 entry ("0::/path"), or false without one.
bool v2_path(const std::string& proc_self_cgroup, std::string& path) {
    std::istringstream lines(proc_self_cgroup);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, 3, "0::") == 0) {
            path = line.substr(3);
            return true;
        }
    return false;
}

// Processors one cpu.max text allows; 0 for "max", for a missing file and
// for text that is not two numbers.
int limit_of(const std::string& cpu_max) {
    std::istringstream in(cpu_max);
    std::string quota;
    unsigned long long period = 0;
    if (!(in >> quota >> period) || period == 0 || quota == "max") return 0;
    unsigned long long q = 0;
    for (char c : quota) {
        if (c < '0' || c > '9' || q > (1ull << 40)) return 0;
        q = q * 10 + static_cast<unsigned>(c - '0');
    }
    if (q == 0) return 0;
    const unsigned long long n = (q + period - 1) / period;
    return n > 1u << 20 ? 1 << 20 : static_cast<int>(n);
}

}  // namespace

int cgroup_cpu_limit(const std::string& cgroup_root, const std::string& proc_self_cgroup) {
    std::string path;
    if (!v2_path(proc_self_cgroup, path)) return 0;
    // A parent's limit binds its children: take the smallest on the way up.
    int smallest = 0;
    for (;;) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        const std::string dir = path == "/" || path.empty() ? cgroup_root : cgroup_root + path;
        const int limit = limit_of(file_text(dir + "/cpu.max"));
        if (limit > 0 && (smallest == 0 || limit < smallest)) smallest = limit;
        if (path == "/" || path.empty()) break;
        path.erase(path.rfind('/') == 0 ? 1 : path.rfind('/'));
    }
    return smallest;
}

int cgroup_v1_cpu_limit(const std::string& cgroup_root, const std::string& proc_self_cgroup) {
    std::istringstream lines(proc_self_cgroup);
    for (std::string line; std::getline(lines, line);) {
        // "ID:CONTROLLERS:PATH"; the cpu controller may share its hierarchy
        // (and its folder's name) with others, as "cpu,cpuacct".
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        if (("," + controllers + ",").find(",cpu,") == std::string::npos) continue;
        std::string path = line.substr(second + 1);
        int smallest = 0;
        for (;;) {
            while (path.size() > 1 && path.back() == '/') path.pop_back();
            const bool top = path == "/" || path.empty();
            const std::string dir = cgroup_root + "/" + controllers + (top ? "" : path);
            // A quota of -1 is none; as cpu.max says it: "QUOTA PERIOD".
            std::istringstream quota(file_text(dir + "/cpu.cfs_quota_us"));
            std::istringstream period(file_text(dir + "/cpu.cfs_period_us"));
            std::string q, p;
            if (quota >> q && period >> p && q != "-1") {
                const int limit = limit_of(q + " " + p);
                if (limit > 0 && (smallest == 0 || limit < smallest)) smallest = limit;
            }
            if (top) break;
            path.erase(path.rfind('/') == 0 ? 1 : path.rfind('/'));
        }
        return smallest;
    }
    return 0;
}

int usable_processors() {
    int count = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) count = CPU_COUNT(&set);
    if (count < 1) count = 1;
    const std::string cgroup = file_text("/proc/self/cgroup");
    for (int limit : {cgroup_cpu_limit("/sys/fs/cgroup", cgroup), cgroup_v1_cpu_limit("/sys/fs/cgroup", cgroup)})
        if (limit > 0 && limit < count) count = limit;
    return count;
}
