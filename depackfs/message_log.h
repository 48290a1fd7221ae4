// Where the messages of a mounted image go: every message of the reading
// layer and of depackfs is written to standard error, and while a
// message_log lives, standard error is a stream that writes each line
// once only (a damaged block that many requests meet is reported once) to
// the original standard error, or to syslog once the daemon has left its
// terminal. A bounded number of lines is remembered; past that, lines are
// written again.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_set>

namespace depackfs {

class message_log {
public:
    message_log();
    // Puts the original standard error back.
    ~message_log();
    message_log(const message_log&) = delete;
    message_log& operator=(const message_log&) = delete;

    // From now on lines go to syslog.
    void to_syslog();

    // The cookie stream's write function.
    void write(const char* bytes, size_t size);

private:
    void line(const std::string& text);

    std::FILE* original_ = nullptr;
    std::FILE* stream_ = nullptr;
    std::mutex lock_;
    // All below: lock_.
    bool syslog_ = false;
    std::string partial_;
    std::unordered_set<std::string> written_;
};

}  // namespace depackfs
