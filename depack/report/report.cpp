/*
 * Formats messages to standard error under one lock, so messages from different threads do not
 * mix. The two fatal functions share write_fatal and differ in their ending: one unlocks and
 * returns, the other keeps the lock and leaves through the hook or exit.
 */
#include "report/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace depack {

pthread_mutex_t screen_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> progress_enabled{0};
void (*fatal_hook)() = nullptr;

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
    start_message();
    vfprintf(stderr, format, args);
    pthread_mutex_unlock(&screen_mutex);
    va_end(args);
}

// Writes the fatal message; called with screen_mutex held.
static void write_fatal(const char* format, va_list args)
{
    fputs("FATAL ERROR aborting: ", stderr);
    vfprintf(stderr, format, args);
    fflush(stderr);
}

void report_fatal_message(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    pthread_mutex_lock(&screen_mutex);
    write_fatal(format, args);
    pthread_mutex_unlock(&screen_mutex);
    va_end(args);
}

void report_fatal(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    pthread_mutex_lock(&screen_mutex);
    write_fatal(format, args);
    // Ended before the hook, which may leave by an exception.
    va_end(args);
    // A hook that keeps the process running has to unlock screen_mutex itself, or the next message
    // blocks forever.
    if (fatal_hook) fatal_hook();
    // The lock stays held: no other thread writes after a fatal message.
    exit(1);
}

}  // namespace depack
