// The message rules of depack, below both the reading layer and the
// extraction engine: the lock around terminal output, whether the progress
// bar is on the line, and how a message is reported (a failure that ends
// the run is a value: report/fatal.h).
#pragma once

#include <pthread.h>

#include <atomic>

namespace depack {

// Guards all terminal output and the progress bar's state.
extern pthread_mutex_t screen_mutex;

// screen_mutex: the bar may be drawn, and messages must start on a fresh
// line. Set by the progress bar, written only under screen_mutex (atomic so
// that reading it is safe anywhere).
extern std::atomic<int> progress_enabled;

// report_error writes to standard error under screen_mutex, after a line
// feed while the bar is drawn, so the message starts on a fresh line.
void report_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// After a fatal failure: every later report_error writes nothing and the
// progress bar is no longer drawn, as if the process had ended there. For
// the rest of the process.
void stop_messages();

// Begins a message on standard error: a line feed while the bar is drawn.
// Called with screen_mutex held.
void start_message();

}  // namespace depack
