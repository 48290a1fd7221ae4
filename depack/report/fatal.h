// A failure that ends the run, carried up to main as a value: nothing
// below main ends the process. main writes its message and ends with
// status 1.
#pragma once

#include <string>

namespace depack {

class [[nodiscard]] fatal {
public:
    // Nothing failed.
    fatal() = default;

    // "FATAL ERROR aborting: " and `literal` (kept as a pointer: making it
    // needs no memory, so it also carries an out-of-memory failure).
    static fatal aborting(const char* literal);
    // The same with a printf message.
    static fatal aborting_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // A message written as it is, without the "FATAL ERROR" words.
    static fatal plain(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // A failure already reported where it happened: nothing more to write.
    static fatal reported();

    bool failed() const { return failed_; }

    // What main writes to standard error for it.
    std::string text() const;

    // Writes text() to standard error under screen_mutex, then stops every
    // later message and the progress bar (stop_messages), as when the
    // process ended at the failure.
    void print() const;

private:
    bool failed_ = false;
    bool aborting_ = false;
    const char* literal_ = nullptr;
    std::string formatted_;
};

// A value, or the failure that kept it from being made.
template <class T>
struct [[nodiscard]] fallible {
    T value{};
    fatal error;
};

}  // namespace depack
