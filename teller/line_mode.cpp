#include "line_mode.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "last_holder.h"
#include "login.h"
#include "money.h"
#include "printable.h"
#include "stop_signals.h"

namespace teller {

namespace {

using Clock = std::chrono::steady_clock;

bool stopping() { return stop_requested() != StopSignal::none; }

// The menu, as the screen has it: the same numbers for the same things.
const char* const fast_cash[] = {"20", "50", "100", "200"};
constexpr int fast_cash_first = 5, menu_end = 9;

// line: an answer; back: an empty line (go back); end: the end of input.
enum class Got { line, back, end, stop, idle, failed };

// Echo off for as long as it lives (and back on however it ends).
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        // If the settings cannot be read, on_ stays false and the destructor leaves the terminal
        // alone instead of applying the zeroed saved_.
        if (tcgetattr(fd_, &saved_) != 0) return;
        struct termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still echoes the newline, so the text after a hidden PIN starts on a line of its
        // own.
        quiet.c_lflag |= ECHONL;
        on_ = tcsetattr(fd_, TCSANOW, &quiet) == 0;
    }
    ~EchoOff() {
        if (on_) tcsetattr(fd_, TCSANOW, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_;
    struct termios saved_ = {};
    bool on_ = false;
};

class Lines {
public:
    Lines(Session& session, PinGuard& guard, const Options& options, int out)
        : session_(session), guard_(guard), options_(options), out_(out) {}
    int run(const std::string& why);

private:
    bool say(const std::string& text);
    Got ask(const std::string& prompt, std::string* answer, bool secret = false);
    Got read_line(std::string* answer, bool idle_applies);
    bool ask_pin();
    bool serve();  // one customer's session; false when the teller is to end
    bool show_balances(const Outcome& o);
    bool show(const Outcome& o);
    Got choose(const std::string& prompt, int choices, int* choice);
    Got amount(const std::string& prompt, std::string* text, Cents* cents);
    Got transaction(int choice);
    Got fast_cash_withdrawal(const char* amount);
    Got confirm(const std::string& question);
    std::string menu() const;
    bool may_end();
    void end_session(const std::string& why);
    bool keep_going_after_end();

    Session& session_;
    PinGuard& guard_;
    const Options& options_;
    int out_;
    // Once set, it stays set: say() writes nothing more and returns false, and run() reports the
    // failure at the end.
    bool write_failed_ = false;
    bool read_failed_ = false;
    Clock::time_point last_input_ = Clock::now();
    bool warned_ = false;
    // Set when the wait notice has been printed, so that a hook called again and again during one
    // wait prints it once; transaction() clears it before each request.
    bool told_wait_ = false;
};

// Writes the whole text, going on after partial writes and interruptions. A write that returns 0
// counts as a failure, since repeating it might never end.
bool Lines::say(const std::string& text) {
    size_t done = 0;
    while (done < text.size() && !write_failed_) {
        ssize_t n = write(out_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) write_failed_ = true;
        else done += static_cast<size_t>(n);
    }
    return !write_failed_;
}

// One line from the terminal, without its newline. In a session, ends with
// idle once the idle timeout has passed without a line, after a warning
// ten seconds before.
Got Lines::read_line(std::string* answer, bool idle_applies) {
    answer->clear();
    char buf[256];
    for (;;) {
        if (stopping()) return Got::stop;
        int wait_ms = -1;
        if (idle_applies) {
            auto idle_at = last_input_ + options_.idle_timeout;
            auto warn_at = idle_at - std::chrono::seconds(10);
            auto now = Clock::now();
            if (now >= idle_at) return Got::idle;
            auto next = !warned_ && warn_at > last_input_ ? warn_at : idle_at;
            if (now >= next) {
                warned_ = true;
                if (!say("\nNo input for a while: the session ends in 10 s. Type Enter to "
                         "keep it.\n"))
                    return Got::failed;
                continue;
            }
            wait_ms = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
        }
        struct pollfd p = {0, POLLIN, 0};
        int ready = poll(&p, 1, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Got::failed;
        if (ready == 0) continue;
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            read_failed_ = true;
            return Got::failed;
        }
        last_input_ = Clock::now();
        warned_ = false;
        if (n == 0) return answer->empty() ? Got::end : Got::line;
        answer->append(buf, static_cast<size_t>(n));
        explicit_bzero(buf, sizeof buf);
        if (answer->back() == '\n') {
            answer->pop_back();
            return Got::line;
        }
    }
}

// The idle timeout applies only while a session is active, and never to a secret. Echo goes off
// after the prompt is written and comes back when quiet is destroyed, after the line has been
// read.
Got Lines::ask(const std::string& prompt, std::string* answer, bool secret) {
    if (!say(prompt)) return Got::failed;
    if (!secret) return read_line(answer, session_.active());
    EchoOff quiet(0);
    return read_line(answer, false);
}

std::string trimmed(const std::string& text) {
    size_t a = text.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    size_t b = text.find_last_not_of(" \t\r");
    return text.substr(a, b - a + 1);
}

bool Lines::show_balances(const Outcome& o) {
    return say("Checking " + printable(o.checking) + "    Savings " + printable(o.savings) + "\n");
}

std::string sentence(std::string text) {
    if (!text.empty()) text[0] = static_cast<char>(toupper(static_cast<unsigned char>(text[0])));
    return text + ".";
}

// A message folded at spaces into lines of at most 78 columns (a Ctrl-C
// echoed as ^C before it still fits 80), ending in a newline.
std::string folded(const std::string& text) {
    std::string out, rest = text;
    while (rest.size() > 78) {
        size_t cut = rest.rfind(' ', 78);
        if (cut == std::string::npos || cut == 0) cut = 78;
        out += rest.substr(0, cut) + "\n";
        rest = rest.substr(rest[cut] == ' ' ? cut + 1 : cut);
    }
    return out + rest + "\n";
}

bool Lines::show(const Outcome& o) {
    if (o.ok) return say(folded(sentence(o.message))) && show_balances(o);
    if (o.code == Code::in_doubt)
        return say(folded("Not known whether it was done: " + o.message + ".")) && show_balances(o);
    return say(folded("Refused: " + o.message + "."));
}

// A number from 1 to choices; Got::back for an empty line.
Got Lines::choose(const std::string& prompt, int choices, int* choice) {
    for (;;) {
        std::string text;
        Got got = ask(prompt, &text);
        if (got != Got::line) return got;
        text = trimmed(text);
        if (text.empty()) return Got::back;
        // The length test keeps 12 from being taken as 1. With two choices the upper bound is '3',
        // so only 1 and 2 pass.
        if (text.size() == 1 && text[0] >= '1' && text[0] < '1' + choices) {
            *choice = text[0] - '0';
            return Got::line;
        }
        if (!say("Please type a number from 1 to " + std::to_string(choices) + ".\n"))
            return Got::failed;
    }
}

// An amount, asked again until it is one; Got::back for an empty line.
Got Lines::amount(const std::string& prompt, std::string* text, Cents* cents) {
    for (;;) {
        Got got = ask(prompt, text);
        if (got != Got::line) return got;
        *text = trimmed(*text);
        if (text->empty()) return Got::back;
        std::string why;
        if (parse_amount(*text, cents, &why)) return Got::line;
        if (!say(folded("Refused: " + why + ". Try again."))) return Got::failed;
    }
}

// y and Enter does it; Got::back for anything else (said as cancelled).
Got Lines::confirm(const std::string& question) {
    std::string yes;
    Got got = ask("Type y and Enter to confirm; anything else cancels.\n" + question + " ", &yes);
    if (got != Got::line) return got;
    if (trimmed(yes) == "y" || trimmed(yes) == "Y") return Got::line;
    return say("Cancelled: nothing was done.\n") ? Got::back : Got::failed;
}

// Fast cash from checking: refused at once when checking cannot pay it.
Got Lines::fast_cash_withdrawal(const char* amount) {
    Outcome check = session_.withdraw(Account::checking, amount, true);
    if (!check.ok) return show(check) ? Got::line : Got::failed;
    Cents cents = 0;
    std::string why;
    parse_amount(amount, &cents, &why);
    Got got = confirm("Withdraw " + format_cents(cents) + " from checking?");
    if (got != Got::line) return got == Got::back ? Got::line : got;
    told_wait_ = false;
    if (!show(session_.withdraw(Account::checking, amount))) return Got::failed;
    return stopping() ? Got::stop : Got::line;
}

// The account (or direction), then the amount; an empty line goes back one
// step. An amount the stored balances refuse is refused before the question.
Got Lines::transaction(int choice) {
    const bool transfer = choice == 4, deposit = choice == 2;
    for (;;) {
        int account = 0;
        Got got = choose(transfer ? "1 Checking to savings   2 Savings to checking\nDirection (1-2, "
                                    "Enter alone goes back): "
                                  : std::string(deposit ? "To" : "From") +
                                        " which account? 1 Checking   2 Savings\nAccount (1-2, "
                                        "Enter alone goes back): ",
                         2, &account);
        if (got != Got::line) return got;
        Account a = account == 1 ? Account::checking : Account::savings;
        Account b = account == 1 ? Account::savings : Account::checking;
        std::string what = transfer ? std::string("move from ") + account_name(a) + " to " + account_name(b)
                                    : deposit ? std::string("deposit to ") + account_name(a)
                                              : std::string("withdraw from ") + account_name(a);
        for (;;) {
            std::string text;
            Cents cents = 0;
            got = amount("Type the amount like 12.50; Enter alone goes back.\nAmount to " + what + ": ",
                         &text, &cents);
            if (got == Got::back) break;  // to the account
            if (got != Got::line) return got;
            Outcome check = transfer ? session_.transfer(a, b, text, true)
                                     : deposit ? session_.deposit(a, text, true)
                                               : session_.withdraw(a, text, true);
            if (!check.ok) {
                if (!show(check)) return Got::failed;
                if (!session_.active()) return Got::line;
                continue;  // asked for again
            }
            if (!deposit) {
                std::string verb = transfer ? "Move " : "Withdraw ";
                std::string rest = transfer ? std::string(" from ") + account_name(a) + " to " + account_name(b)
                                            : std::string(" from ") + account_name(a);
                got = confirm(verb + format_cents(cents) + rest + "?");
                if (got == Got::back) return Got::line;
                if (got != Got::line) return got;
            }
            told_wait_ = false;
            Outcome o = transfer ? session_.transfer(a, b, text)
                                 : deposit ? session_.deposit(a, text) : session_.withdraw(a, text);
            if (!show(o)) return Got::failed;
            // A refused amount is asked for again; anything else goes back to the menu.
            if (!(o.code == Code::not_enough || o.code == Code::over_limit || o.code == Code::bad_amount))
                return stopping() ? Got::stop : Got::line;
        }
    }
}

// The receipt is composed before session_.end(), because lines refers to the session's own list.
// Printing comes last, so a terminal that fails cannot keep the session open.
void Lines::end_session(const std::string& why) {
    const auto& lines = session_.receipt();
    std::string text = why + "\n";
    if (!lines.empty()) {
        text += "Receipt for " + printable(session_.first_name()) + " " +
                printable(session_.last_name()) + ":\n";
        for (const ReceiptLine& r : lines)
            text += "  " + sentence(r.what) + " Checking " + printable(r.checking) +
                    ", savings " + printable(r.savings) + ".\n";
    }
    session_.end();
    say(text + "\n");
}

// The menu with the fast cash that checking cannot pay marked; each line
// fits 80 columns.
std::string Lines::menu() const {
    Outcome now = session_.balance();
    Cents checking = 0;
    bool known = now.ok && parse_balance(now.checking, &checking);
    std::string text = "\n1 Balance   2 Deposit   3 Withdraw   4 Transfer   9 End session\n"
                       "Fast cash from checking:";
    std::string unpaid;
    for (int i = 0; i < menu_end - fast_cash_first; ++i) {
        Cents cents = 0;
        std::string why;
        parse_amount(fast_cash[i], &cents, &why);
        std::string number = std::to_string(fast_cash_first + i);
        text += "  " + number + " " + fast_cash[i];
        if (known && checking < cents) unpaid += " " + number;
    }
    if (!unpaid.empty()) text += "\nNot enough in checking for:" + unpaid;
    return text + "\nChoice (1-9): ";
}

// One customer from the menu on; false when the teller is to end.
bool Lines::serve() {
    last_input_ = Clock::now();
    warned_ = false;
    if (!show_balances(session_.balance())) return false;
    for (;;) {
        int choice = 0;
        Got got = choose(menu(), menu_end, &choice);
        if (got == Got::line) {
            if (choice == menu_end) {
                end_session("Session ended. Thank you.");
                return true;
            }
            if (choice >= fast_cash_first) {
                got = fast_cash_withdrawal(fast_cash[choice - fast_cash_first]);
            } else if (choice == 1) {
                Outcome o = session_.balance();
                got = (o.ok ? show_balances(o) : show(o)) ? Got::line : Got::failed;
            } else {
                got = transaction(choice);
            }
        }
        if (got == Got::line || got == Got::back) continue;  // back to the menu
        if (got == Got::end && options_.kiosk && keep_going_after_end()) continue;
        if (got == Got::idle) {
            end_session("\nSession ended after " + std::to_string(options_.idle_timeout.count()) +
                        " s without input.");
            return true;
        }
        end_session("\nSession ended.");
        return got == Got::end;  // the end of input ends the session only
    }
}

// With --kiosk the end of input (Ctrl-D) ends nothing, while the terminal is there.
bool Lines::keep_going_after_end() {
    if (stopping() || !isatty(0)) return false;
    usleep(100000);  // a terminal that keeps giving the end of input is not spun on
    return true;
}

bool Lines::ask_pin() {
    for (;;) {
        std::string pin;
        Got got = ask("\nPIN (not shown as you type; Enter when done): ", &pin, true);
        if (got == Got::end && options_.kiosk && keep_going_after_end()) continue;
        if (got != Got::line) return false;
        std::string entry = trimmed(pin);
        explicit_bzero(pin.data(), pin.size());
        if (entry.empty()) continue;
        Login login = log_in(session_, guard_, entry, [] { return !stopping(); });
        explicit_bzero(entry.data(), entry.size());
        // Ctrl-C or a stop signal during the wait
        if (login.result == LoginResult::cancelled) return false;
        if (login.result == LoginResult::welcome)
            return say("Welcome, " + printable(session_.first_name()) + " " +
                       printable(session_.last_name()) + ".\n");
        if (!say(folded(sentence(refusal_text(login))))) return false;
    }
}

// Whether the teller may end now: at once, unless it is the last holder of
// the table and was ended from the terminal (Ctrl-C, Ctrl-D), when the
// person is asked first. SIGTERM and SIGHUP end it without a question.
bool Lines::may_end() {
    if (stop_requested() == StopSignal::other) return true;
    Holders holders = table_holders(session_.worker_pid());
    if (holders != Holders::last && holders != Holders::unknown) return true;
    forget_interrupt();
    std::string answer;
    Got got = ask("\nYou are the last holder: the balances go back to the sample values.\n"
                  "End anyway? Type y and Enter to end; anything else goes on: ",
                  &answer);
    if (got != Got::line) return true;  // Ctrl-C or Ctrl-D again
    std::string yes = trimmed(answer);
    return yes == "y" || yes == "Y";
}

int Lines::run(const std::string& why) {
    session_.set_wait_hook([this](std::string_view waiting_for) {
        if (!told_wait_) {
            told_wait_ = true;
            say(folded("Waiting for " + std::string(waiting_for) + "...") +
                (options_.kiosk ? "" : "Ctrl-C gives up and ends the teller.\n"));
        }
        return !stopping();
    });
    // Each line within 80 columns: why names the terminal type, of any length.
    std::string first = "TERV teller, line mode";
    if (!why.empty()) first += " (" + why + ")";
    std::string banner = folded(first + ".");
    if (!options_.kiosk)
        banner += "Ctrl-C or Ctrl-D at the PIN ends the teller. Sample customers: teller --help.\n";
    if (!say(banner)) return 1;
    do {
        while (ask_pin() && serve()) {
        }
        session_.end();
    } while (!write_failed_ && !read_failed_ && !may_end());
    session_.set_wait_hook({});
    if (write_failed_ || read_failed_) {
        fprintf(stderr, "teller: the terminal cannot be %s\n", write_failed_ ? "written" : "read");
        return 1;
    }
    say("\n");
    return 0;
}

}  // namespace

int run_lines(Session& session, PinGuard& guard, const Options& options, const std::string& why) {
    int out = isatty(1) ? 1 : open("/dev/tty", O_WRONLY | O_CLOEXEC);
    if (out < 0) {
        fprintf(stderr, "teller: no terminal to write to: %s\n", strerror(errno));
        return 1;
    }
    catch_stop_signals(options.kiosk);
    Lines lines(session, guard, options, out);
    int code = lines.run(why);
    if (out != 1) close(out);
    if (stop_requested() == StopSignal::other && table_holders(session.worker_pid()) == Holders::last)
        fputs(last_holder_note, stderr);
    return code;
}

}  // namespace teller
