// The progress bar: a thread that redraws one line on standard output every
// 250 ms while the bar is enabled, from the run's counters; nothing wakes it
// for single entries.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "depack/extract/run_stats.h"
#include "depack/report/report.h"

namespace depack {

// Spinner index 0..3, advanced by the SIGALRM handler (a signal reaches the
// process, so it is the process's).
extern std::atomic<int> rotate;

// The progress thread of one run.
struct progress_state {
    progress_state(const run_stats& counters, bool drawn) : stats(counters), bar(drawn) {}
    progress_state(const progress_state&) = delete;
    progress_state& operator=(const progress_state&) = delete;
    ~progress_state();

    const run_stats& stats;
    const bool bar;                  // the bar is drawn in this run (on a terminal, not listing)
    std::atomic<int> columns{80};    // terminal width used for the bar; written by the thread
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;  // with screen_mutex: wakes the thread early
    pthread_mutex_t start_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t start_cond = PTHREAD_COND_INITIALIZER;
    bool started = false;            // start_lock: measured and handlers installed
    bool stopping = false;           // screen_mutex: the thread is to end
    pthread_t thread{};
    bool running = false;
};

// Starts the progress thread and returns once it has measured the terminal
// (and reported when it could not) and installed its handlers, so that its
// start-up message comes before anything the run prints later. False when
// the thread cannot be made.
bool start_progress(progress_state& p);

// Ends and joins the thread (also done by the destructor).
void stop_progress(progress_state& p);

// Enabling also has the first bar drawn at once.
void enable_progress_bar(progress_state& p);
void disable_progress_bar(progress_state& p);

// Draws the bar once on standard output; takes no lock itself.
void progress_bar(int64_t current, int64_t max, int width);

// SIGWINCH: only notes the change; the progress thread measures again on
// its next wake-up (a handler must not take screen_mutex).
void sigwinch_handler(int sig);

// SIGALRM: turns the spinner.
void sigalrm_handler(int sig);

}  // namespace depack
