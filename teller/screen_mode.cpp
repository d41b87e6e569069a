// The full screen: a box centred on the terminal, redrawn whole after every
// key and on every resize, so that what it shows is always the state below.
//
//   step pin      PIN entry, one * per digit; Enter tries it
//   step menu     the customer's name, both balances and the menu
//   step account  which account (or which direction, for a transfer)
//   step amount   the amount, typed as text
//
// The terminal is in raw mode: Ctrl-C arrives as a key and ends the teller;
// SIGINT, SIGTERM and SIGHUP from outside set a flag that the key loop reads
// within a fifth of a second. Either way the session is ended and the
// terminal restored (endwin) before the teller exits.
#include "screen_mode.h"

#include <curses.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "printable.h"
#include "table_check.h"

namespace teller {

namespace {

volatile sig_atomic_t stop_requested = 0;

extern "C" void on_stop_signal(int) { stop_requested = 1; }

constexpr int box_width = 60, box_height = 20;
constexpr int min_width = 46, min_height = 20;

bool too_small() { return COLS < min_width || LINES < min_height; }
constexpr int key_ctrl_c = 3, key_escape = 27;
constexpr size_t max_amount_length = 12;

enum class Step { pin, menu, account, amount };
enum class Op { deposit, withdraw, transfer };

using Clock = std::chrono::steady_clock;

class Screen {
public:
    Screen(Session& session, PinGuard& guard, const Options& options)
        : session_(session), guard_(guard), options_(options), last_key_(Clock::now()) {}
    // Handles one key; false when the teller is to end.
    bool key(int ch);
    // Time passing: the idle session, the wait after wrong PINs.
    void tick();
    void draw();

private:
    void pin_key(int ch);
    void menu_key(int ch);
    void account_key(int ch);
    void amount_key(int ch);
    void try_pin();
    void run_operation();
    void show(const Outcome& o);
    void back_to_pin(const std::string& message);
    bool edit(int ch, bool digits_only, size_t max_length);

    void put(int row, int col, const std::string& text) const;
    void draw_pin() const;
    void draw_session() const;

    Session& session_;
    PinGuard& guard_;
    const Options& options_;
    Step step_ = Step::pin;
    Op op_ = Op::deposit;
    Account account_ = Account::checking;
    std::string entry_;      // the PIN or amount being typed
    std::string message_;    // what was done, or why not
    std::string checking_, savings_;
    Clock::time_point last_key_;
    bool shown_too_small_ = false;  // the last draw asked for a larger terminal
    int top_ = 0, left_ = 0, width_ = box_width;
};

bool is_enter(int ch) { return ch == '\n' || ch == '\r' || ch == KEY_ENTER; }
bool is_backspace(int ch) { return ch == KEY_BACKSPACE || ch == 127 || ch == 8; }

std::string verb(Op op) {
    return op == Op::deposit ? "Deposit" : op == Op::withdraw ? "Withdraw" : "Transfer";
}

// Text split into lines of at most width characters, at spaces where it can.
std::vector<std::string> wrap(const std::string& text, size_t width) {
    std::vector<std::string> lines;
    std::string rest = text;
    while (rest.size() > width) {
        size_t cut = rest.rfind(' ', width);
        if (cut == std::string::npos || cut == 0) cut = width;
        lines.push_back(rest.substr(0, cut));
        rest = rest.substr(rest[cut] == ' ' ? cut + 1 : cut);
    }
    lines.push_back(rest);
    return lines;
}

bool Screen::edit(int ch, bool digits_only, size_t max_length) {
    if (is_backspace(ch)) {
        if (!entry_.empty()) entry_.pop_back();
        return true;
    }
    // An amount takes any printable character, so that a mistyped one is
    // refused with its reason rather than silently dropped (1e3 is not 13).
    bool allowed = digits_only ? ch >= '0' && ch <= '9' : ch >= 0x20 && ch < 0x7f;
    if (!allowed) return false;
    if (entry_.size() < max_length) entry_.push_back(static_cast<char>(ch));
    return true;
}

bool Screen::key(int ch) {
    if (ch == key_ctrl_c) return false;
    // Nothing is done on a screen that cannot be seen: until the terminal is
    // large enough to show what a key does, keys are let go, and so are keys
    // typed meanwhile but read only once it has grown (ncurses reports the
    // resize before the input that waits behind it).
    if (ch == KEY_RESIZE && shown_too_small_ && !too_small()) flushinp();
    if (ch == ERR || ch == KEY_RESIZE) return true;
    if (too_small()) return true;
    last_key_ = Clock::now();
    switch (step_) {
        case Step::pin: pin_key(ch); break;
        case Step::menu: menu_key(ch); break;
        case Step::account: account_key(ch); break;
        case Step::amount: amount_key(ch); break;
    }
    return true;
}

void Screen::pin_key(int ch) {
    if (guard_.remaining(Clock::now()).count() > 0) return;  // keys typed while waiting are lost
    if (is_enter(ch)) {
        try_pin();
    } else if (ch == key_escape) {
        explicit_bzero(entry_.data(), entry_.size());
        entry_.clear();
    } else {
        edit(ch, true, sizeof(ATM_CUSTOMER::pin_number) - 1);
    }
}

void Screen::try_pin() {
    if (entry_.empty()) return;  // Enter alone is no try
    bool welcome = Session::is_pin_form(entry_) && session_.start(entry_);
    explicit_bzero(entry_.data(), entry_.size());
    entry_.clear();
    if (!welcome) {
        // Counted like a wrong PIN all the same: looking must not undo the wait.
        guard_.failed(Clock::now());
        std::string unusable;
        if (table_cannot_be_had(&unusable)) {
            message_ = "The account store cannot be used now (terv-stat tells why).";
            return;
        }
        message_ = "Wrong PIN.";
        if (guard_.wrong_in_a_row() >= 3) {
            char buf[32];
            message_ += " " + std::to_string(guard_.wrong_in_a_row()) +
                        " in a row: each further try waits longer, the next one " +
                        describe_wait(guard_.next_delay(), buf, sizeof buf) + ".";
        }
        return;
    }
    guard_.succeeded();
    step_ = Step::menu;
    message_.clear();
    show(session_.balance());
}

void Screen::menu_key(int ch) {
    switch (ch) {
        case '1': show(session_.balance()); break;
        case '2': op_ = Op::deposit; step_ = Step::account; break;
        case '3': op_ = Op::withdraw; step_ = Step::account; break;
        case '4': op_ = Op::transfer; step_ = Step::account; break;
        case '5': case key_escape: back_to_pin("Session ended. Thank you."); return;
        default: return;
    }
    if (step_ == Step::account) message_.clear();
}

void Screen::account_key(int ch) {
    if (ch == key_escape) {
        step_ = Step::menu;
    } else if (ch == '1' || ch == '2') {
        account_ = ch == '1' ? Account::checking : Account::savings;
        entry_.clear();
        step_ = Step::amount;
    }
}

void Screen::amount_key(int ch) {
    if (ch == key_escape) {
        entry_.clear();
        step_ = Step::menu;
    } else if (is_enter(ch)) {
        run_operation();
    } else {
        edit(ch, false, max_amount_length);
    }
}

void Screen::run_operation() {
    Account other = account_ == Account::checking ? Account::savings : Account::checking;
    Outcome o = op_ == Op::deposit    ? session_.deposit(account_, entry_)
                : op_ == Op::withdraw ? session_.withdraw(account_, entry_)
                                      : session_.transfer(account_, other, entry_);
    entry_.clear();
    step_ = Step::menu;
    show(o);
}

void Screen::show(const Outcome& o) {
    if (!o.checking.empty() || !o.savings.empty() || o.ok) {
        checking_ = o.checking;
        savings_ = o.savings;
    }
    if (o.ok) {
        message_ = o.message == "balances" ? "" : o.message + ".";
        if (!message_.empty()) message_[0] = static_cast<char>(message_[0] - 'a' + 'A');
    } else {
        message_ = "Refused: " + o.message + ".";
    }
    if (!session_.active()) back_to_pin(message_);
}

void Screen::back_to_pin(const std::string& message) {
    session_.end();
    step_ = Step::pin;
    entry_.clear();
    checking_.clear();
    savings_.clear();
    message_ = message;
}

void Screen::tick() {
    if (Clock::now() - last_key_ < options_.idle_timeout) return;
    if (step_ != Step::pin) {
        back_to_pin("Session ended after " + std::to_string(options_.idle_timeout.count()) +
                    " s without a key.");
    } else if (!entry_.empty()) {  // a PIN begun and left: the next customer starts afresh
        explicit_bzero(entry_.data(), entry_.size());
        entry_.clear();
    }
}

void Screen::put(int row, int col, const std::string& text) const {
    std::string shown = text.substr(0, static_cast<size_t>(width_ - 2 - col));
    mvaddstr(top_ + row, left_ + col, shown.c_str());
}

void Screen::draw() {
    erase();
    shown_too_small_ = too_small();
    if (shown_too_small_) {
        mvaddstr(0, 0, ("Make the terminal at least " + std::to_string(min_width) + "x" +
                        std::to_string(min_height) + ".")
                           .substr(0, static_cast<size_t>(COLS))
                           .c_str());
        refresh();
        return;
    }
    // The box follows the terminal's size: centred, as large as it needs.
    width_ = COLS < box_width ? COLS : box_width;
    int height = LINES < box_height ? LINES : box_height;
    left_ = (COLS - width_) / 2;
    top_ = (LINES - height) / 2;
    std::string edge = "+" + std::string(static_cast<size_t>(width_ - 2), '-') + "+";
    mvaddstr(top_, left_, edge.c_str());
    mvaddstr(top_ + height - 1, left_, edge.c_str());
    for (int r = 1; r < height - 1; ++r) {
        mvaddch(top_ + r, left_, '|');
        mvaddch(top_ + r, left_ + width_ - 1, '|');
    }
    attron(A_BOLD);
    put(0, 3, " TERV teller ");
    attroff(A_BOLD);
    if (step_ == Step::pin)
        draw_pin();
    else
        draw_session();
    int row = 15;
    for (const std::string& line : wrap(message_, static_cast<size_t>(width_ - 6))) {
        if (row > 16) break;
        put(row++, 3, line);
    }
    put(height - 2, 3,
        step_ == Step::pin ? "Ctrl-C ends the teller."
                           : "Esc: back.  Idle " + std::to_string(options_.idle_timeout.count()) +
                                 " s ends the session.");
    refresh();
}

void Screen::draw_pin() const {
    put(2, 3, "Welcome. Please enter your PIN.");
    put(4, 3, "PIN: " + std::string(entry_.size(), '*'));
    put(6, 3, "Type the digits, then Enter. Backspace corrects.");
    auto wait = guard_.remaining(Clock::now());
    if (wait.count() > 0) {
        long long seconds = (static_cast<long long>(wait.count()) + 999) / 1000;
        put(8, 3, "Too many wrong PINs: next try in " + std::to_string(seconds) + " s.");
    }
    move(top_ + 4, left_ + 8 + static_cast<int>(entry_.size()));
}

void Screen::draw_session() const {
    put(2, 3, "Customer: " + printable(session_.first_name()) + " " +
                  printable(session_.last_name()));
    char line[64];
    snprintf(line, sizeof line, "Checking  %12s", printable(checking_).c_str());
    put(4, 5, line);
    snprintf(line, sizeof line, "Savings   %12s", printable(savings_).c_str());
    put(5, 5, line);
    if (step_ == Step::menu) {
        static const char* const items[] = {"1  Balance", "2  Deposit", "3  Withdraw",
                                            "4  Transfer between the accounts", "5  End session"};
        for (int i = 0; i < 5; ++i) put(7 + i, 5, items[i]);
        put(13, 3, "Choose 1-5.");
        move(top_ + 13, left_ + 15);
        return;
    }
    put(7, 3, verb(op_) + (op_ == Op::deposit ? " to:" : op_ == Op::withdraw ? " from:" : ":"));
    if (op_ == Op::transfer) {
        put(8, 5, "1  Checking to savings");
        put(9, 5, "2  Savings to checking");
    } else {
        put(8, 5, "1  Checking");
        put(9, 5, "2  Savings");
    }
    if (step_ == Step::account) {
        put(13, 3, "Choose 1 or 2.");
        move(top_ + 13, left_ + 18);
        return;
    }
    std::string prompt = "Amount (" + std::string(account_name(account_)) + "): " + entry_;
    put(13, 3, prompt);
    move(top_ + 13, left_ + 3 + static_cast<int>(prompt.size()));
}

void catch_stop_signals() {
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

}  // namespace

int run_screen(Session& session, PinGuard& guard, const Options& options) {
    // The screen goes to the terminal even when standard output is a pipe.
    FILE* out = isatty(1) ? stdout : fopen("/dev/tty", "w");
    if (out == nullptr) {
        fprintf(stderr, "teller: no terminal to draw on\n");
        return 1;
    }
    setlocale(LC_CTYPE, "");  // for the terminal's character set; money never uses the locale
    catch_stop_signals();
    SCREEN* terminal = newterm(nullptr, out, stdin);
    if (terminal == nullptr) {
        fprintf(stderr, "teller: this terminal (TERM) cannot show the screen\n");
        return 1;
    }
    raw();
    noecho();
    keypad(stdscr, TRUE);
    set_escdelay(100);
    timeout(200);
    Screen screen(session, guard, options);
    screen.draw();
    while (!stop_requested) {
        int ch = getch();
        if (!screen.key(ch)) break;
        screen.tick();
        screen.draw();
    }
    session.end();
    endwin();
    delscreen(terminal);
    return 0;
}

}  // namespace teller
