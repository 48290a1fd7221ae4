#include "modpare/tool_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

namespace {

constexpr int PIPE_ROOM = 1 << 20;

}  // namespace

std::string command_text(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& word : argv) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

int start_tool(const std::vector<std::string>& argv, bool read_output, tool_process& tool) {
    int pipe_fds[2] = {-1, -1};
    if (read_output && pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
    // A roomy pipe lets the tool write on while its reader is busy; where the
    // size cannot be raised, the default one only makes the tool wait.
    if (read_output) fcntl(pipe_fds[0], F_SETPIPE_SZ, PIPE_ROOM);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (read_output) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);

    std::vector<char*> args;
    for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);

    // Our own buffered messages go out before the tool writes anything.
    fflush(stdout);
    pid_t pid;
    int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (read_output) close(pipe_fds[1]);
    if (error != 0) {
        if (read_output) close(pipe_fds[0]);
        return error;
    }
    tool.pid = pid;
    if (read_output) tool.output.reset(pipe_fds[0]);
    return 0;
}

int wait_tool(tool_process& tool) {
    tool.output.reset();
    int status = 0;
    if (tool.pid > 0) {
        while (waitpid(tool.pid, &status, 0) < 0) {
            if (errno != EINTR) {
                status = 0;
                break;
            }
        }
        tool.pid = -1;
    }
    return status;
}
