/*
 * Replaces stderr with a custom stream whose output comes back to the object, is cut into whole
 * lines and is passed on once per remembered text. One mutex guards the unfinished line, the
 * remembered set and the choice of destination.
 */
#include "depackfs/message_log.h"

#include <syslog.h>
#include <unistd.h>

#include "common/write_all.h"

namespace depackfs {

namespace {

// Lines remembered so as to be written once.
constexpr size_t REMEMBERED_LINES = 4096;

ssize_t cookie_write(void* cookie, const char* bytes, size_t size)
{
    static_cast<message_log*>(cookie)->write(bytes, size);
    // A smaller count would tell stdio that the write had failed.
    return static_cast<ssize_t>(size);
}

}  // namespace

message_log::message_log()
{
    cookie_io_functions_t io{};
    io.write = cookie_write;
    stream_ = fopencookie(this, "w", io);
    if (stream_ == nullptr) return;
    setvbuf(stream_, nullptr, _IOLBF, 0);
    fflush(stderr);
    original_ = stderr;
    stderr = stream_;
}

message_log::~message_log()
{
    if (stream_ == nullptr) return;
    fflush(stream_);
    stderr = original_;
    fclose(stream_);
    // Taken only after fclose, which may flush through write and so need this same mutex.
    std::lock_guard<std::mutex> hold(lock_);
    if (!partial_.empty()) line(partial_);
}

void message_log::to_syslog()
{
    std::lock_guard<std::mutex> hold(lock_);
    syslog_ = true;
}

void message_log::write(const char* bytes, size_t size)
{
    std::lock_guard<std::mutex> hold(lock_);
    partial_.append(bytes, size);
    size_t start = 0;
    // Given "a\nb", this passes on "a\n" and keeps "b" for the next write.
    for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1)
        line(partial_.substr(start, end + 1 - start));
    partial_.erase(0, start);
}

// The caller holds lock_.
void message_log::line(const std::string& text)
{
    if (text == "\n") return;
    if (written_.count(text) != 0) return;
    if (written_.size() >= REMEMBERED_LINES) written_.clear();
    written_.insert(text);
    if (syslog_)
        syslog(LOG_ERR, "%.*s", static_cast<int>(text.size() - (text.back() == '\n' ? 1 : 0)), text.c_str());
    else
        write_all(STDERR_FILENO, text.data(), text.size());
}

}  // namespace depackfs
