/*
 * Keeps a table of temporary file paths that a signal handler can empty by itself.
 * install_temp_file_cleanup() sets up the handler; writers then claim a slot for each path and
 * clear it once the file is no longer temporary. The table stores bare pointers, and its atomic
 * slots are all that the handler and the writers share. SignalsHeldFromNewThreads blocks the same
 * three signals around thread creation and puts the old mask back when it goes out of scope.
 */
#include "temp_files.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace tvxtool {

namespace {

// Lock-free slots, so that the handler may read them whatever the main
// thread was doing when the signal came.
constexpr int kSlots = 256;
std::atomic<const char *> g_temp_paths[kSlots];
static_assert(std::atomic<const char *>::is_always_lock_free);

void remove_temps_and_die(int sig) {
    for (auto &slot : g_temp_paths) {
        const char *p = slot.exchange(nullptr);
        if (p) unlink(p);
    }
    // The signal stays blocked while its handler runs, so the raise takes effect on return, with
    // the default action.
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void install_temp_file_cleanup() {
    struct sigaction sa = {};
    sa.sa_handler = remove_temps_and_die;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old = {};
        // A signal the caller chose to ignore (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
    signal(SIGXFSZ, SIG_IGN);
}

int register_temp_file(const char *path) {
    for (int i = 0; i < kSlots; ++i) {
        const char *expected = nullptr;
        if (g_temp_paths[i].compare_exchange_strong(expected, path)) return i;
    }
    return -1;
}

void unregister_temp_file(int slot) {
    if (slot >= 0 && slot < kSlots) g_temp_paths[slot].store(nullptr);
}

static_assert(sizeof(sigset_t) <= 128);

SignalsHeldFromNewThreads::SignalsHeldFromNewThreads() {
    sigset_t held, saved;
    sigemptyset(&held);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, sig);
    pthread_sigmask(SIG_BLOCK, &held, &saved);
    memcpy(saved_, &saved, sizeof saved);
}

SignalsHeldFromNewThreads::~SignalsHeldFromNewThreads() {
    sigset_t saved;
    memcpy(&saved, saved_, sizeof saved);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace tvxtool
