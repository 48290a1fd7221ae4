#include "modpare/tool_output.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

bool read_more(tool_output& out) {
    if (out.ended) return false;
    // Lines handed out are dropped before more is read, which is why a
    // handed-out line lives only until this call.
    out.data.erase(0, out.used);
    out.searched -= out.used;
    out.used = 0;
    char buffer[65536];
    ssize_t got;
    do got = read(out.fd, buffer, sizeof buffer);
    while (got < 0 && errno == EINTR);
    if (got <= 0) {
        out.ended = true;
        return false;
    }
    out.data.append(buffer, size_t(got));
    return true;
}

char* next_line(tool_output& out) {
    if (out.used == out.data.size()) return nullptr;
    char* line = out.data.data() + out.used;
    // A long line that comes in many pieces is searched only once.
    size_t from = std::max(out.used, out.searched);
    char* feed = static_cast<char*>(memchr(out.data.data() + from, '\n', out.data.size() - from));
    if (feed) {
        *feed = '\0';
        out.used = size_t(feed - out.data.data()) + 1;
        out.searched = out.used;
        return line;
    }
    out.searched = out.data.size();
    if (!out.ended) return nullptr;
    out.used = out.data.size();  // the last line, ended by the string's NUL
    return line;
}

void read_either(tool_output& first, tool_output& second) {
    pollfd fds[2] = {{first.ended ? -1 : first.fd, POLLIN, 0}, {second.ended ? -1 : second.fd, POLLIN, 0}};
    if (fds[0].fd < 0 && fds[1].fd < 0) return;
    while (poll(fds, 2, -1) < 0) {
        if (errno != EINTR) {  // cannot wait for both: read the first in turn
            read_more(first.ended ? second : first);
            return;
        }
    }
    // A hang-up or error is read too: the read then sees the end.
    if (fds[0].revents) read_more(first);
    if (fds[1].revents) read_more(second);
}
