/*
 * Remembers the name of the input under test and prints it to stderr when the program gets a fatal
 * signal, dies under AddressSanitizer or hangs. The caller sets the name before each input and
 * calls progressed() as it goes; the HangWatch thread aborts when that call stays away for the
 * limit.
 */
#include "support/variant_watch.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <signal.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

// A fixed array, so the signal handler can read it without allocating; names over 127 bytes are
// cut.
char g_current[128] = "none";
const int FatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous[NSIG];

void writeCurrentVariant()
{
    static const char prefix[] = "\n*** damaged package test died in variant: ";
    (void)!::write(2, prefix, sizeof prefix - 1);
    (void)!::write(2, g_current, std::strlen(g_current));
    (void)!::write(2, "\n", 1);
}

void onFatalSignal(int signal)
{
    writeCurrentVariant();
    // The handler before ours (a sanitizer's, or the default) sees the fault when it repeats.
    ::sigaction(signal, &g_previous[signal], nullptr);
}

} // namespace

void setCurrentVariant(const std::string &name)
{
    std::snprintf(g_current, sizeof g_current, "%s", name.c_str());
}

const char *currentVariant() { return g_current; }

void watchFatalSignals(bool on)
{
    for (int signal : FatalSignals) {
        if (on) {
            struct sigaction action {};
            action.sa_handler = onFatalSignal;
            sigemptyset(&action.sa_mask);
            ::sigaction(signal, &action, &g_previous[signal]);
        } else {
            ::sigaction(signal, &g_previous[signal], nullptr);
        }
    }
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(on ? writeCurrentVariant : nullptr);
#endif
}

// The thread starts in the constructor and uses the other members at once, which works because
// watcher is declared last.
HangWatch::HangWatch(std::chrono::seconds limit)
    : watcher([this, limit] {
          std::unique_lock<std::mutex> lock(mutex);
          while (!stopping) {
              // The count is compared with this snapshot, so a spurious wakeup does not restart
              // the limit.
              const quint64 seen = generation;
              if (!wake.wait_for(lock, limit, [&] { return stopping || generation != seen; })) {
                  std::fprintf(stderr, "\n*** damaged package test hangs in variant: %s\n", g_current);
                  std::abort();
              }
          }
      })
{
}

HangWatch::~HangWatch()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Changed under the lock, or the watcher could miss it between testing the condition and
        // going to sleep.
        stopping = true;
    }
    wake.notify_all();
    watcher.join();
}

void HangWatch::progressed()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++generation;
    }
    wake.notify_all();
}
