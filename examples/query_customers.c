/*
 * terv-demo: reads PINs from standard input, one a line, and prints the
 * stored record of each customer. TERV is loaded by module name through the
 * loader, and ATM resolved by ordinal 1.
 *
 * A PIN is never taken from the command line, where every user can read it
 * (ps, /proc/PID/cmdline), and never printed: on a terminal it is typed
 * without echo.
 */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <TERV.h>
#include <terv_loader.h>

typedef void(TERV_CALL *atm_entry)(uint32_t, P_ATM_CUSTOMER);

static const char usage[] =
    "usage: terv-demo [--help]\n"
    "Reads PINs from standard input, one a line (typed without echo on a\n"
    "terminal; an empty line ends), and prints each customer's name and\n"
    "balances. Exit status: 0, 1 when a PIN matches nobody or TERV cannot be\n"
    "loaded, 2 on a usage error.\n";

/* One line of at most size - 1 characters into buf, without its newline;
 * 0 at the end of input, -1 for a line that is too long (skipped). */
static int read_line(char *buf, size_t size) {
    size_t n = 0;
    int c, too_long = 0;
    while ((c = getchar()) != EOF && c != '\n') {
        if (n + 1 < size)
            buf[n++] = (char)c;
        else
            too_long = 1;
    }
    buf[n] = 0;
    if (c == EOF && n == 0 && !too_long) return 0;
    return too_long ? -1 : 1;
}

/* The terminal's settings while echo is off for a PIN, to be put back. */
static struct termios saved_terminal;
static volatile sig_atomic_t echo_off = 0;

/* Ctrl-C, a hangup or a kill while echo is off: the terminal is put back as
 * it was, then the signal ends the program as it would have. */
static void restore_terminal_and_end(int sig) {
    if (echo_off) tcsetattr(0, TCSAFLUSH, &saved_terminal);
    signal(sig, SIG_DFL);
    raise(sig);
}

static void catch_ending_signals(void) {
    static const int ending[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
    struct sigaction sa;
    size_t i;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = restore_terminal_and_end;
    sigemptyset(&sa.sa_mask);
    for (i = 0; i < sizeof ending / sizeof ending[0]; ++i) sigaction(ending[i], &sa, NULL);
}

/* Reads a PIN; on a terminal with a prompt and with echo off. */
static int read_pin(char *pin, size_t size, int terminal) {
    struct termios quiet;
    int status;
    if (!terminal) return read_line(pin, size);
    fputs("PIN (empty line to end): ", stderr);
    fflush(stderr);
    if (tcgetattr(0, &saved_terminal) != 0) return read_line(pin, size);
    quiet = saved_terminal;
    quiet.c_lflag &= (tcflag_t)~ECHO;
    echo_off = 1;
    tcsetattr(0, TCSAFLUSH, &quiet);
    status = read_line(pin, size);
    tcsetattr(0, TCSAFLUSH, &saved_terminal);
    echo_off = 0;
    fputs("\n", stderr);
    return status;
}

static int load_atm(TERV_MODULE **module, atm_entry *atm) {
    TERV_ENTRY entry;
    if (terv_load_module("TERV", 1, module) != TERV_LOAD_OK ||
        terv_entry_by_ordinal(*module, 1, &entry) != TERV_LOAD_OK) {
        fprintf(stderr,
                "terv-demo: cannot load TERV: %s (install TERV, or set LD_LIBRARY_PATH to the "
                "directory that holds libterv.so.1)\n",
                terv_load_error());
        return 0;
    }
    *atm = (atm_entry)entry;
    return 1;
}

int main(int argc, char **argv) {
    TERV_MODULE *module;
    atm_entry atm;
    char pin[64];
    int status = 0, got, terminal = isatty(0);
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage, stdout);
        return 0;
    }
    if (argc > 1) {
        /* The argument is not repeated: it may be a PIN. */
        fputs("terv-demo: takes no arguments; the PIN is read from standard input\n", stderr);
        fputs(usage, stderr);
        return 2;
    }
    if (!load_atm(&module, &atm)) return 1;
    if (terminal) catch_ending_signals();
    while ((got = read_pin(pin, sizeof pin, terminal)) != 0) {
        ATM_CUSTOMER c;
        if (terminal && got > 0 && pin[0] == 0) break;
        memset(&c, 0, sizeof c);
        if (got < 0 || strlen(pin) >= sizeof c.pin_number) {
            fputs("terv-demo: no customer has that PIN (a PIN has at most 5 characters)\n", stderr);
            status = 1;
            continue;
        }
        memcpy(c.pin_number, pin, strlen(pin));
        atm(ATM_QUERY, &c);
        if (c.first_name[0] == 0) {
            fputs("terv-demo: no customer has that PIN\n", stderr);
            status = 1;
        } else {
            printf("%s %s: checking %s, savings %s\n", (const char *)c.first_name,
                   (const char *)c.last_name, (const char *)c.checking_balance,
                   (const char *)c.savings_balance);
        }
        memset(&c, 0, sizeof c);
    }
    memset(pin, 0, sizeof pin);
    terv_free_module(module);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("terv-demo: cannot write the customers");
        return 1;
    }
    return status;
}
