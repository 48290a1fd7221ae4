#include "depack/report/report.h"

#include <cstdarg>
#include <cstdio>

namespace depack {

pthread_mutex_t screen_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> progress_enabled{0};
// Set once under screen_mutex by stop_messages.
static bool messages_stopped = false;

void start_message()
{
    if (progress_enabled)
        fputc('\n', stderr);
}

void report_error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    pthread_mutex_lock(&screen_mutex);
    if (!messages_stopped) {
        start_message();
        vfprintf(stderr, format, args);
    }
    pthread_mutex_unlock(&screen_mutex);
    va_end(args);
}

void stop_messages()
{
    pthread_mutex_lock(&screen_mutex);
    messages_stopped = true;
    progress_enabled = 0;
    pthread_mutex_unlock(&screen_mutex);
}

}  // namespace depack
