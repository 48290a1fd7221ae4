#include "tool_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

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
    if (read_output) {
        tool.output = fdopen(pipe_fds[0], "r");
        if (!tool.output) {
            int e = errno;
            close(pipe_fds[0]);
            wait_tool(tool);
            return e;
        }
    }
    return 0;
}

int wait_tool(tool_process& tool) {
    if (tool.output) {
        fclose(tool.output);
        tool.output = nullptr;
    }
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

output_collector::output_collector(FILE* output)
    : thread_([this, fd = fileno(output)] {
          char buffer[65536];
          for (;;) {
              ssize_t got = read(fd, buffer, sizeof buffer);
              if (got > 0) text_.append(buffer, size_t(got));
              else if (got == 0 || errno != EINTR) break;
          }
      }) {}

output_collector::~output_collector() {
    if (thread_.joinable()) thread_.join();
}

std::string& output_collector::text() {
    if (thread_.joinable()) thread_.join();
    return text_;
}
