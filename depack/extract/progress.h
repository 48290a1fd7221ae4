// The progress bar: a thread that redraws one line on standard output every
// 250 ms while the bar is enabled, from the counters the other threads
// update; nothing wakes it for single entries.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "depack/report/report.h"

namespace depack {

// Terminal width used for the bar. Written by the progress thread.
extern std::atomic<int> columns;

// Spinner index 0..3, advanced by the SIGALRM handler.
extern std::atomic<int> rotate;

// Wakes the progress thread early; statically initialised.
extern pthread_cond_t progress_wait;

// Enabling also has the first bar drawn at once.
void enable_progress_bar();
void disable_progress_bar();

// Draws the bar once on standard output; takes no lock itself.
void progress_bar(int64_t current, int64_t max, int width);

// What the bar measures: the entries to create that are neither directories
// nor regular files plus the blocks of the regular files (pre_scan's
// counts), and how many of them are done.
int progress_total();
int progress_done();

// The thread body; never returns.
void* progress_thread(void* arg);

// Returns once the progress thread has measured the terminal (and reported
// when it could not) and installed its handlers, so that its start-up
// message comes before anything the run prints later.
void wait_for_progress_thread();

// SIGWINCH: only notes the change; the progress thread measures again on
// its next wake-up (a handler must not take screen_mutex).
void sigwinch_handler(int sig);

// SIGALRM: turns the spinner.
void sigalrm_handler(int sig);

}  // namespace depack
