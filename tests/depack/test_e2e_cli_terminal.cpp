// The progress bar on a terminal: its width follows the window, also when
// the window changes while depack runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <utility>
#include <string>
#include <vector>

#include "files.h"
#include "run.h"
#include "testimg.h"

namespace {

void set_width(int terminal, int width)
{
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(width);
    ASSERT_EQ(ioctl(terminal, TIOCSWINSZ, &size), 0);
}

// The bars drawn in `out`: the text after each carriage return up to the
// next carriage return or line feed.
std::vector<std::string> bars(const std::string& out)
{
    std::vector<std::string> found;
    for (size_t at = out.find('\r'); at != std::string::npos; at = out.find('\r', at + 1)) {
        size_t end = out.find_first_of("\r\n", at + 1);
        found.push_back(out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
    }
    return found;
}

// depack with `args` started on a new terminal `width` columns wide, in raw
// mode (no line feed translation); standard error goes to `err_path`.
struct on_terminal {
    int master = -1;  // the terminal's other side: what depack shows is read here
    pid_t child = -1;
};

on_terminal start_on_terminal(int width, const std::vector<std::string>& args, const std::string& err_path)
{
    on_terminal t;
    t.master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(t.master, 0);
    EXPECT_EQ(grantpt(t.master), 0);
    EXPECT_EQ(unlockpt(t.master), 0);
    std::string slave_name = ptsname(t.master);
    set_width(t.master, width);
    t.child = fork();
    if (t.child == 0) {
        int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
        struct termios mode;
        tcgetattr(slave, &mode);
        cfmakeraw(&mode);
        tcsetattr(slave, TCSANOW, &mode);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(slave, 1);
        dup2(err, 2);
        close(t.master);
        std::vector<std::string> argv = kit_test::emulated(args);
        std::vector<char*> pointers;
        for (auto& a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        execvp(pointers[0], pointers.data());
        _exit(127);
    }
    return t;
}

TEST(Terminal, BarFollowsTheWindowWidth)
{
    kit_test::temp_dir dir;
    testimg::image_spec spec;
    for (int i = 0; i < 20000; i++)
        spec.entries.push_back(testimg::make_file("/d" + std::to_string(i % 20) + "/f" + std::to_string(i),
                                                  "contents of file " + std::to_string(i)));
    testimg::write_image(spec, dir / "img");

    std::string err_path = dir / "err";
    on_terminal t = start_on_terminal(100, {DEPACK_BIN, "-p", "1", "-d", dir / "out", dir / "img"}, err_path);
    int master = t.master;
    pid_t child = t.child;

    std::string out;
    int status = 0;
    bool resized = false, too_late = false, reaped = false;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;  // EIO once depack has closed the terminal
        out.append(buffer, static_cast<size_t>(n));
        if (!resized && out.find('\r') != std::string::npos) {
            // Held stopped while the window changes, so that the run cannot
            // end before the change is signalled.
            too_late = out.find("created") != std::string::npos;
            if (!too_late) {
                kill(child, SIGSTOP);
                reaped = waitpid(child, &status, WUNTRACED) == child && !WIFSTOPPED(status);
                too_late = reaped;  // it had ended meanwhile
            }
            if (too_late) {
                resized = true;
                continue;
            }
            set_width(master, 60);
            kill(child, SIGWINCH);
            kill(child, SIGCONT);
            resized = true;
        }
    }
    if (!reaped)
        waitpid(child, &status, 0);
    close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(kit_test::read_file(err_path), "");  // the width was read: no fallback message

    if (too_late)
        GTEST_SKIP() << "the run ended before the window could change";

    std::vector<std::string> drawn = bars(out);
    ASSERT_GE(drawn.size(), 2u) << out;
    EXPECT_EQ(drawn.front().size(), 99u) << drawn.front();
    // The last bar, drawn by main after the walk, uses the new width.
    EXPECT_EQ(drawn.back().size(), 59u) << drawn.back();
    EXPECT_EQ(drawn.back().substr(drawn.back().size() - 5), " 100%");
}

// Runs depack with `args` on a terminal `width` columns wide; standard
// error goes to `err_path`. Returns what the terminal showed and the exit
// status.
std::pair<std::string, int> run_on_terminal(int width, const std::vector<std::string>& args,
                                            const std::string& err_path)
{
    on_terminal t = start_on_terminal(width, args, err_path);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(t.master, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(n));
    int status = 0;
    waitpid(t.child, &status, 0);
    close(t.master);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(Terminal, BarIsDrawnLastAtOneHundredPercent)
{
    kit_test::temp_dir dir;
    testimg::image_spec spec;
    spec.opts.block_size = 4096;
    spec.entries.push_back(testimg::make_dir("/d", 0755));
    spec.entries.push_back(testimg::make_file("/d/a", "hello"));
    spec.entries.push_back(testimg::make_file("/b", std::string(3 * 4096 + 1, 'b')));
    spec.entries.push_back(testimg::make_symlink("/l", "d/a"));
    spec.entries.push_back(testimg::make_fifo("/f"));
    testimg::write_image(spec, dir / "img");
    auto [out, status] = run_on_terminal(80, {DEPACK_BIN, "-p", "2", "-d", dir / "out", dir / "img"}, dir / "err");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(kit_test::read_file(dir / "err"), "");
    std::string head = "Parallel depack: Using 2 processors\n4 inodes (7 blocks) to write\n\n";
    ASSERT_EQ(out.substr(0, head.size()), head);
    std::string tail = "\ncreated 2 files\ncreated 2 directories\ncreated 1 symlinks\ncreated 0 devices\n"
                       "created 1 fifos\n";
    ASSERT_GE(out.size(), head.size() + tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    // Redraws while running, then the final one: 80 columns and 1-digit
    // counts leave 67 columns for "=" and blanks around the spinner, then
    // "] C/7 P%"; each line is 79 characters after its carriage return.
    std::vector<std::string> lines = bars(out);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        ASSERT_EQ(line.size(), 79u) << line;
        EXPECT_EQ(line[0], '[');
        size_t filled = line.find_first_not_of('=', 1) - 1;
        EXPECT_NE(std::string("|/-\\").find(line[1 + filled]), std::string::npos) << line;
        EXPECT_EQ(line.find_first_not_of(' ', 2 + filled), 69u) << line;
        EXPECT_EQ(line.substr(69, 2), "] ") << line;
    }
    EXPECT_EQ(lines.back().substr(0, 68), "[" + std::string(67, '='));
    EXPECT_EQ(lines.back().substr(69), "] 7/7 100%");
}

}  // namespace
