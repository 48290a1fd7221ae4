#include "depack/report/fatal.h"

#include <cstdarg>
#include <cstdio>

#include "depack/report/report.h"

namespace depack {

namespace {

std::string format_message(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

constexpr const char* ABORTING = "FATAL ERROR aborting: ";

}  // namespace

fatal fatal::aborting(const char* literal) {
    fatal f;
    f.failed_ = true;
    f.aborting_ = true;
    f.literal_ = literal;
    return f;
}

fatal fatal::aborting_format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fatal f = reported();
    f.aborting_ = true;
    f.formatted_ = format_message(format, args);
    va_end(args);
    return f;
}

fatal fatal::plain(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fatal f = reported();
    f.formatted_ = format_message(format, args);
    va_end(args);
    return f;
}

fatal fatal::reported() {
    fatal f;
    f.failed_ = true;
    return f;
}

std::string fatal::text() const {
    std::string t = aborting_ ? ABORTING : "";
    return t + (literal_ != nullptr ? literal_ : formatted_.c_str());
}

void fatal::print() const {
    pthread_mutex_lock(&screen_mutex);
    if (aborting_) fputs(ABORTING, stderr);
    fputs(literal_ != nullptr ? literal_ : formatted_.c_str(), stderr);
    fflush(stderr);
    pthread_mutex_unlock(&screen_mutex);
    stop_messages();
}

}  // namespace depack
