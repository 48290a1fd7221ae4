// End-to-end runs of imgweld against an existing output: a failed run of
// any kind leaves it as it was, with no new file beside it; a run that
// succeeds replaces it whole, keeping its mode and the symbolic links that
// lead to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "files.h"
#include "run.h"

using kit_test::read_file;
using kit_test::run;
using kit_test::temp_dir;
using kit_test::write_file;

namespace {

const std::string kOld = "OLD IMAGE";

std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char((i * 31 + seed) & 0xFF);
    return s;
}

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string link_text(const std::string& path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, n);
}

// How a case runs imgweld: directly, under a file size limit of 1 KiB, or
// as an ordinary user (root is not stopped by permission bits).
enum class wrapper { none, size_limit_1k, ordinary_user };

std::vector<std::string> wrapped(wrapper w, const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    if (w == wrapper::size_limit_1k) argv = {"/bin/bash", "-c", "ulimit -f 1; exec \"$0\" \"$@\""};
    if (w == wrapper::ordinary_user && geteuid() == 0)
        argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back(IMGWELD_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

struct failure_case {
    const char* name;
    std::vector<std::string> args;  // relative to the case's folder
    wrapper how;
    std::string out;
    mode_t folder_mode = 0755;
    mode_t output_mode = 0640;
};

class FailedRun : public testing::TestWithParam<failure_case> {};

TEST_P(FailedRun, LeavesTheOldOutputAsItWas) {
    const failure_case& c = GetParam();
    temp_dir dir;
    write_file(dir / "k", pattern(1000, 1));
    write_file(dir / "big", pattern(2000, 2));
    write_file(dir / "r", "RAM");
    write_file(dir / "secret", "kernel");
    ASSERT_EQ(chmod((dir / "secret").c_str(), 0), 0);
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    write_file(dir / "out", kOld);
    ASSERT_EQ(chmod((dir / "out").c_str(), c.output_mode), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), c.folder_mode), 0);

    auto r = run(wrapped(c.how, c.args), "", dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "out"), kOld);
    EXPECT_EQ(mode_of(dir / "out"), c.output_mode);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"big", "d", "k", "out", "r", "secret"}));
    EXPECT_TRUE(names_in(dir / "d").empty());
}

const std::string kAlign = "Alignment: 2048\n";

INSTANTIATE_TEST_SUITE_P(
    Kinds, FailedRun,
    testing::Values(
        failure_case{"missing_kernel", {"-k", "typo_zImage", "-r", "r", "-o", "out"}, wrapper::none,
                     kAlign + "open file typo_zImage error!!\nNo such file or directory\n"},
        // The ramdisk is opened before anything is written.
        failure_case{"missing_ramdisk", {"-k", "k", "-r", "missing", "-o", "out"}, wrapper::none,
                     kAlign + "open file missing error!!\nNo such file or directory\n"},
        failure_case{"kernel_not_permitted", {"-k", "secret", "-o", "out"}, wrapper::ordinary_user,
                     kAlign + "open file secret error!!\nPermission denied\n"},
        failure_case{"kernel_is_a_directory", {"-k", "d", "-o", "out"}, wrapper::none,
                     kAlign + "Input d is not a regular file or a stream!!\n"},
        // /proc/self/mem opens as a regular file, but its first page cannot be read.
        failure_case{"kernel_read_fails", {"-k", "/proc/self/mem", "-o", "out"}, wrapper::none,
                     kAlign + "Read /proc/self/mem file error!!\nInput/output error\n"},
        // The new file already holds the kernel and its fill when the ramdisk fails.
        failure_case{"ramdisk_read_fails", {"-k", "k", "-r", "/proc/self/mem", "-o", "out"}, wrapper::none,
                     kAlign + "Padding 0xFF at offset: 0x3e8, size: 0x418\n"
                              "Read /proc/self/mem file error!!\nInput/output error\n"},
        failure_case{"not_a_number", {"-k", "k", "-a", "0x8OO", "-o", "out"}, wrapper::none,
                     "Alignment 0x8OO is not a number!!\n"},
        failure_case{"alignment_zero", {"-k", "k", "-a", "0", "-o", "out"}, wrapper::none,
                     "Alignment 0 is invalid: it must be 1 or more!!\n"},
        failure_case{"standard_input_twice", {"-k", "-", "-r", "-", "-o", "out"}, wrapper::none,
                     "Only one of the kernel and the ramdisk can be read from standard input!!\n"},
        failure_case{"output_is_an_input", {"-k", "k", "-r", "out", "-o", "out"}, wrapper::none,
                     kAlign + "Output file out is the same file as out!!\n"},
        // The file size limit holds for root too; the limit's signal does not end the run.
        failure_case{"copy_fails", {"-k", "big", "-o", "out"}, wrapper::size_limit_1k,
                     kAlign + "Copy big file error!!\nFile too large\n"},
        failure_case{"fill_fails", {"-k", "k", "-o", "out"}, wrapper::size_limit_1k,
                     kAlign + "Fill 0xFF to out fail!!\nFile too large\n"},
        failure_case{"ramdisk_copy_fails", {"-k", "k", "-r", "big", "-a", "4", "-o", "out"},
                     wrapper::size_limit_1k, kAlign.substr(0, 11) + "4\nCopy big file error!!\nFile too large\n"},
        // The folder is where the new file goes.
        failure_case{"folder_not_writable", {"-k", "k", "-o", "out"}, wrapper::ordinary_user,
                     kAlign + "open file out error!!\nPermission denied\n", 0555},
        // A folder that allows the rename does not make a read-only output writable.
        failure_case{"output_not_writable", {"-k", "k", "-o", "out"}, wrapper::ordinary_user,
                     kAlign + "open file out error!!\nPermission denied\n", 0777, 0440},
        failure_case{"output_is_a_directory", {"-k", "k", "-o", "d"}, wrapper::none,
                     kAlign + "open file d error!!\nIs a directory\n"},
        failure_case{"output_folder_missing", {"-k", "k", "-o", "no/such/out"}, wrapper::none,
                     kAlign + "open file no/such/out error!!\nNo such file or directory\n"}),
    [](const testing::TestParamInfo<failure_case>& p) { return std::string(p.param.name); });

// The replaced output keeps its permission bits (not the umask's); a new
// one gets what a plain create gives. Other hard links keep the old image.
TEST(ImgweldOutput, ReplacingKeepsTheModeAndCreatingFollowsTheUmask) {
    temp_dir dir;
    write_file(dir / "k", "kern");
    write_file(dir / "out", kOld);
    ASSERT_EQ(chmod((dir / "out").c_str(), 0604), 0);
    ASSERT_EQ(link((dir / "out").c_str(), (dir / "other").c_str()), 0);
    for (const char* output : {"out", "fresh"}) {
        auto r = run({"/bin/bash", "-c", "umask 027; exec \"$0\" \"$@\"", IMGWELD_BIN, "-k", "k", "-a", "4", "-o",
                      output},
                     "", dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string("Alignment: 4\nPack file ") + output + " OK, file size = 4\n");
        EXPECT_EQ(read_file(dir / output), "kern");
    }
    EXPECT_EQ(mode_of(dir / "out"), 0604u);
    EXPECT_EQ(mode_of(dir / "fresh"), 0640u);
    EXPECT_EQ(read_file(dir / "other"), kOld);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"fresh", "k", "other", "out"}));
}

// Root replacing another user's output leaves it that user's.
TEST(ImgweldOutput, ReplacingKeepsTheOwnerWhereAllowed) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
    temp_dir dir;
    write_file(dir / "k", "kern");
    write_file(dir / "out", kOld);
    ASSERT_EQ(chown((dir / "out").c_str(), 65534, 65534), 0);
    auto r = run({IMGWELD_BIN, "-k", "k", "-a", "4", "-o", "out"}, "", dir.path());
    EXPECT_EQ(r.status, 0);
    struct stat st;
    ASSERT_EQ(stat((dir / "out").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
}

// An output reached through symbolic links: the links stay, and the file
// they lead to is replaced in its own folder; a dangling link gets its file.
TEST(ImgweldOutput, SymbolicLinksAreFollowed) {
    temp_dir dir;
    write_file(dir / "k", "kern");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    write_file(dir / "sub/boot.bin", kOld);
    ASSERT_EQ(chmod((dir / "sub/boot.bin").c_str(), 0600), 0);
    ASSERT_EQ(symlink("sub/boot.bin", (dir / "boot.lnk").c_str()), 0);
    ASSERT_EQ(symlink("boot.lnk", (dir / "chain").c_str()), 0);
    ASSERT_EQ(symlink("new.bin", (dir / "sub/dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);

    auto r = run({IMGWELD_BIN, "-k", "k", "-a", "4", "-o", "chain"}, "", dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "sub/boot.bin"), "kern");
    EXPECT_EQ(mode_of(dir / "sub/boot.bin"), 0600u);
    EXPECT_EQ(link_text(dir / "chain"), "boot.lnk");
    EXPECT_EQ(link_text(dir / "boot.lnk"), "sub/boot.bin");

    r = run({IMGWELD_BIN, "-k", "k", "-a", "4", "-o", "sub/dangling"}, "", dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "sub/new.bin"), "kern");
    EXPECT_EQ(link_text(dir / "sub/dangling"), "new.bin");

    r = run({IMGWELD_BIN, "-k", "k", "-o", "loop"}, "", dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Alignment: 2048\nopen file loop error!!\nToo many levels of symbolic links\n");

    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"boot.lnk", "chain", "k", "loop", "sub"}));
    EXPECT_EQ(names_in(dir / "sub"), (std::set<std::string>{"boot.bin", "dangling", "new.bin"}));
}

// A run ended by a signal while it writes removes its new file: the kernel
// comes from a pipe that stays open, so the run waits inside the copy.
TEST(ImgweldOutput, InterruptedRunRemovesItsNewFile) {
    for (int signal_number : {SIGTERM, SIGINT}) {
        temp_dir dir;
        write_file(dir / "out", kOld);
        int in[2];
        ASSERT_EQ(pipe(in), 0);
        std::vector<std::string> argv = kit_test::emulated({IMGWELD_BIN, "-k", "-", "-o", "out"});
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(in[0], 0);
            close(in[0]);
            close(in[1]);
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 1);
            if (chdir(dir.path().c_str()) != 0) _exit(126);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        ASSERT_EQ(write(in[1], "part", 4), 4);
        // The new file is named after the output and the process.
        const std::string new_name = ".out.imgweld-" + std::to_string(pid) + "-0";
        for (int i = 0; i < 1000 && !kit_test::file_exists(dir / new_name); i++) usleep(10000);
        EXPECT_TRUE(kit_test::file_exists(dir / new_name));
        kill(pid, signal_number);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        close(in[1]);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == signal_number) << st;
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out"});
        EXPECT_EQ(read_file(dir / "out"), kOld);
    }
}

}  // namespace
