// The signals that end a teller on a terminal, set up once for the screen
// and the line mode. SIGTERM and SIGHUP ask it to end (so does SIGINT, but
// not at a kiosk); at a kiosk SIGINT, SIGQUIT and SIGTSTP are ignored, so
// that nothing the customer types ends or stops it. The handler only sets a
// flag, without SA_RESTART: a read waiting for the customer returns at once
// and the mode ends the session and restores the terminal itself.
#pragma once

namespace teller {

enum class StopSignal { none, interrupt, other };  // interrupt: SIGINT (Ctrl-C)

void catch_stop_signals(bool kiosk);
// What asked the teller to end, if anything has.
StopSignal stop_requested();
// Takes back an interrupt (Ctrl-C answered with "no, go on").
void forget_interrupt();

}  // namespace teller
