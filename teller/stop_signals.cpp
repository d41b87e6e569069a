/*
 * One flag carries the signal from the handler to stop_requested(), which sorts it into a
 * StopSignal.
 */
#include "stop_signals.h"

#include <signal.h>

#include <initializer_list>

namespace teller {

namespace {

volatile sig_atomic_t stop_signal = 0;

extern "C" void on_stop_signal(int sig) {
    // A recorded SIGTERM or SIGHUP stays, while a recorded SIGINT gives way to either.
    if (stop_signal != SIGTERM && stop_signal != SIGHUP) stop_signal = sig;
}

}  // namespace

void catch_stop_signals(bool kiosk) {
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    if (!kiosk) {
        sigaction(SIGINT, &sa, nullptr);
        return;
    }
    for (int sig : {SIGINT, SIGQUIT, SIGTSTP}) signal(sig, SIG_IGN);
}

StopSignal stop_requested() {
    // Copied once, so that a signal arriving between the comparisons cannot mix two values.
    int sig = stop_signal;
    return sig == 0 ? StopSignal::none : sig == SIGINT ? StopSignal::interrupt : StopSignal::other;
}

void forget_interrupt() {
    if (stop_signal == SIGINT) stop_signal = 0;
}

}  // namespace teller
