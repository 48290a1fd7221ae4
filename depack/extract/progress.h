// The progress bar: a thread that redraws one line on standard output every
// 250 ms while the bar is enabled, from the counters the other threads
// update; nothing wakes it for single entries.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// screen_mutex: the bar may be drawn, and messages must start on a fresh
// line. Written only under screen_mutex (atomic so that reading it is safe
// anywhere).
extern std::atomic<int> progress_enabled;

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

// The message rules of depack's threads. report_error writes to standard
// error under screen_mutex, after a line feed while the bar is drawn, so the
// message starts on a fresh line. report_fatal writes "FATAL ERROR aborting: "
// and the message under screen_mutex and ends the program with status 1.
void report_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void report_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// When set, report_fatal calls it (screen_mutex still held) instead of ending
// the program; it must not return. Lets a harness that reads many images in
// one process stop at a fatal error and go on with the next image.
extern void (*fatal_hook)();
