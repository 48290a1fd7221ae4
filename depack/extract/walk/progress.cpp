#include "depack/extract/walk/progress.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <string>


namespace depack {

std::atomic<int> rotate{0};

// Set by sigwinch_handler; the progress thread measures the terminal again
// when it finds it set.
static std::atomic<int> window_changed{0};

static const char SPINNER[] = "|/-\\";
static constexpr long TICK_USEC = 250000;
static constexpr int FALLBACK_COLUMNS = 80;
// Reported when measuring the terminal again after a window change fails.
static const char REMEASURE_FAILED[] = "TIOCGWINSZ ioctl failed, defaulting to 80 columns\n";

void enable_progress_bar(progress_state& p)
{
    pthread_mutex_lock(&screen_mutex);
    progress_enabled = 1;
    // The first bar is drawn at once; the thread then draws on its timer.
    pthread_cond_signal(&p.wake);
    pthread_mutex_unlock(&screen_mutex);
}

void progress_bar(int64_t current, int64_t max, int width)
{
    // A total of 0 (nothing but directories and empty files to write) counts
    // as one digit and, when nothing is done either, as complete.
    int digits = max > 0 ? static_cast<int>(std::floor(std::log10(static_cast<double>(max)))) + 1 : 1;
    int64_t room = width - (2 * digits + 11);

    if (current > max) {
        printf("%lld %lld\n", static_cast<long long>(current), static_cast<long long>(max));
        return;
    }
    if (room < 0)
        return;

    int64_t filled = max > 0 ? current * room / max : room;
    int64_t percent = max > 0 ? current * 100 / max : 100;

    std::string line = "\r[";
    line.append(static_cast<size_t>(filled), '=');
    line += SPINNER[rotate.load() & 3];
    line.append(static_cast<size_t>(room - filled), ' ');
    fputs(line.c_str(), stdout);
    printf("] %*lld/%*lld", digits, static_cast<long long>(current), digits,
           static_cast<long long>(max));
    printf(" %3lld%%", static_cast<long long>(percent));
    fflush(stdout);
}

// Asks the terminal on standard output for its width; 0 when that fails.
static int terminal_columns()
{
    struct winsize size;
    if (ioctl(1, TIOCGWINSZ, &size) == -1)
        return 0;
    return size.ws_col;
}

// Measures the terminal for the bar; on failure reports `text` and falls
// back to 80 columns. Called with screen_mutex held.
static void measure_terminal(progress_state& p, const char* text)
{
    // Without a bar (not on a terminal, -n, listings) nothing is measured
    // and nothing said.
    if (!p.bar)
        return;
    int width = terminal_columns();
    if (width > 0) {
        p.columns = width;
        return;
    }
    start_message();
    fputs(text, stderr);
    p.columns = FALLBACK_COLUMNS;
}

void disable_progress_bar(progress_state& p)
{
    pthread_mutex_lock(&screen_mutex);
    progress_enabled = 0;
    // The last bar, drawn by main, follows a window change the progress
    // thread has not measured yet.
    if (window_changed.exchange(0))
        measure_terminal(p, REMEASURE_FAILED);
    pthread_mutex_unlock(&screen_mutex);
}

void sigwinch_handler(int)
{
    window_changed = 1;
}

void sigalrm_handler(int)
{
    rotate = (rotate + 1) % 4;
}

static void install(int sig, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

static void* progress_thread(void* arg)
{
    progress_state& p = *static_cast<progress_state*>(arg);
    pthread_mutex_lock(&screen_mutex);
    measure_terminal(p, "TIOCGWINZ ioctl failed, defaulting to 80 columns\n");
    pthread_mutex_unlock(&screen_mutex);

    install(SIGWINCH, sigwinch_handler);
    install(SIGALRM, sigalrm_handler);

    struct itimerval timer = {};
    timer.it_value.tv_usec = TICK_USEC;
    timer.it_interval.tv_usec = TICK_USEC;
    setitimer(ITIMER_REAL, &timer, nullptr);

    pthread_mutex_lock(&p.start_lock);
    p.started = true;
    pthread_cond_broadcast(&p.start_cond);
    pthread_mutex_unlock(&p.start_lock);

    pthread_mutex_lock(&screen_mutex);
    while (!p.stopping) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        struct timespec deadline;
        deadline.tv_sec = now.tv_sec + (now.tv_usec + TICK_USEC > 999999 ? 1 : 0);
        deadline.tv_nsec = ((now.tv_usec + TICK_USEC) % 1000000) * 1000;
        pthread_cond_timedwait(&p.wake, &screen_mutex, &deadline);
        if (p.stopping)
            break;

        if (window_changed.exchange(0))
            measure_terminal(p, REMEASURE_FAILED);
        if (progress_enabled)
            progress_bar(progress_done(p.stats), progress_total(p.stats), p.columns);
    }
    pthread_mutex_unlock(&screen_mutex);
    return nullptr;
}

bool start_progress(progress_state& p)
{
    if (pthread_create(&p.thread, nullptr, progress_thread, &p) != 0)
        return false;
    p.running = true;
    pthread_mutex_lock(&p.start_lock);
    while (!p.started)
        pthread_cond_wait(&p.start_cond, &p.start_lock);
    pthread_mutex_unlock(&p.start_lock);
    return true;
}

void stop_progress(progress_state& p)
{
    if (!p.running)
        return;
    pthread_mutex_lock(&screen_mutex);
    p.stopping = true;
    pthread_cond_signal(&p.wake);
    pthread_mutex_unlock(&screen_mutex);
    pthread_join(p.thread, nullptr);
    p.running = false;
    // The spinner's timer ends with the thread that set it.
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
}

progress_state::~progress_state()
{
    stop_progress(*this);
    pthread_cond_destroy(&wake);
    pthread_mutex_destroy(&start_lock);
    pthread_cond_destroy(&start_cond);
}

}  // namespace depack
