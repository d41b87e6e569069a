// The full screen: a box centred on the terminal, redrawn whole after every
// key, on every resize and on the idle tick (a fifth of a second), so that
// what it shows is always the state below. The balances shown are re-read
// from the table at every step and on every tick: another teller or front
// end may change them at any time, and a refusal must never contradict them.
//
//   step pin       PIN entry, one * per digit; Enter tries it
//   step menu      the customer's name, both balances and the menu
//   step end_asked Esc at the menu: end the session, or go on
//   step account   which account (or which direction, for a transfer)
//   step amount    the amount, typed as text
//   step confirm   what will be done, done only on a confirming key; asked
//                  only when the stored balances allow it
//   step receipt   after the session: its transactions, the balances after
//                  each, paged like a pager (arrows, PageUp/PageDown, Space,
//                  Home, End)
//   step quit_asked  Ctrl-C while this teller is the last holder of the
//                  table (last_holder.h): end anyway, or go on
//
// Esc goes back one step: from the amount to the account, from the
// question to the amount (or to the menu, for fast cash), from the account
// to the menu, and at the menu asks whether to end the session.
//
// Every choice is taken by its digit (on the number pad too, screen_keys.h)
// or by moving the mark with the arrows and pressing Enter. Keys that were
// typed ahead of a question (a paste ending in a newline) are dropped when
// it is asked, so that only a key pressed on seeing it answers it.
//
// A session idle for the timeout ends (no receipt: its customer has gone);
// 10 s before (half the timeout when that is shorter) a warning is shown,
// and the next key only takes it down. While a transaction waits (the
// session's wait hook), the screen says for what and reads Esc and Ctrl-C.
//
// The terminal is in raw mode: Ctrl-C arrives as a key and ends the teller
// (with --kiosk it does nothing), after asking when the teller is the last
// holder; SIGINT (not with --kiosk) does the same. SIGTERM and SIGHUP
// (stop_signals.h) end it within a fifth of a second without asking; the
// last holder then says on stderr what was lost. Either way the session is
// ended and the terminal restored (endwin) before the teller exits.
//
// While the terminal is too small, or the wrong-PIN wait runs, keys are
// read and dropped, and the screen says so; a PIN begun before the
// terminal shrank is dropped too, so that nothing typed unseen is tried.
#include "screen_mode.h"

#include <curses.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "last_holder.h"
#include "login.h"
#include "printable.h"
#include "screen_keys.h"
#include "stop_signals.h"

namespace teller {

namespace {

constexpr int box_width = 60, box_height = 20;
constexpr int min_width = 46, min_height = 20;

bool too_small() { return COLS < min_width || LINES < min_height; }
constexpr int key_wait_ms = 200;
// Room for any amount an account can take ("99999.99") and a little more;
// a longer one is refused, never cut.
constexpr size_t max_amount_length = 10;
// The rows of the box that hold messages: they wrap over these.
constexpr int message_first_row = 14, message_last_row = 17;
// The receipt's rows: two a transaction from here to the row above its
// position line, which is above the prompt.
constexpr int receipt_first_row = 4;

enum class Step { pin, menu, end_asked, account, amount, confirm, receipt, quit_asked };
enum class Op { deposit, withdraw, transfer };

const char* const fast_cash[] = {"20", "50", "100", "200"};
constexpr int menu_items = 9, fast_cash_first = 4, menu_end = 8;

using Clock = std::chrono::steady_clock;

class Screen {
public:
    Screen(Session& session, PinGuard& guard, const Options& options);
    // Handles one key; false when the teller is to end.
    bool key(int ch);
    // Time passing: the idle session, the wait after wrong PINs, the balances.
    void tick();
    void draw();
    bool quit() const { return quit_; }
    // Ctrl-C or SIGINT: ends the teller, after asking when it is the last holder.
    void interrupt();

private:
    void pin_key(int ch);
    void menu_key(int ch);
    void end_asked_key(int ch);
    void account_key(int ch);
    void amount_key(int ch);
    void confirm_key(int ch);
    void receipt_key(int ch);
    void quit_asked_key(int ch);
    size_t receipt_page() const;
    bool can_pay(Cents cents) const;
    Outcome check_now();
    int choice(int ch, int count);
    void go_to(Step step);
    void drop_pin_entry();
    void try_pin();
    void amount_entered();
    void ask_to_confirm();
    void run_operation();
    void refuse_amount(const std::string& why);
    void show(const Outcome& o);
    bool show_balances();
    void refresh_balances();
    void end_session(bool idle);
    bool waiting(std::string_view what);
    Clock::duration warning_time() const;
    bool in_session() const;

    void put(int row, int col, const std::string& text) const;
    void put_choice(int row, int col, int index, const std::string& label) const;
    void put_message(const std::string& text) const;
    void draw_pin() const;
    void draw_session() const;
    void draw_step() const;
    void draw_receipt() const;
    void draw_quit_asked() const;
    void draw_too_small() const;
    void prompt(const std::string& text) const;

    Session& session_;
    PinGuard& guard_;
    const Options& options_;
    Step step_ = Step::pin;
    Step quit_return_ = Step::pin;  // where "No, go on" at quit_asked goes back to
    int quit_return_mark_ = 0;
    Op op_ = Op::deposit;
    Account account_ = Account::checking;
    bool fast_ = false;      // the amount is a fast-cash one, not typed
    int mark_ = 0;           // the choice the arrows have marked
    std::string entry_;      // the PIN or amount being typed
    std::string message_;    // what was done, or why not
    bool refused_ = false;   // message_ is a refusal that quotes the balances
    std::string checking_, savings_;
    std::string customer_;                 // for the receipt, once the session is over
    std::vector<ReceiptLine> receipt_;
    size_t receipt_top_ = 0;
    std::string waiting_for_;              // shown while a transaction waits
    bool warned_ = false;                  // the idle warning is shown
    bool quit_ = false;
    Clock::time_point last_key_;
    bool shown_too_small_ = false;  // the last draw asked for a larger terminal
    int top_ = 0, left_ = 0, width_ = box_width;
};

Screen::Screen(Session& session, PinGuard& guard, const Options& options)
    : session_(session), guard_(guard), options_(options), last_key_(Clock::now()) {
    session_.set_wait_hook([this](std::string_view what) { return waiting(what); });
}

bool is_printable_ascii(int ch) { return ch >= 0x20 && ch < 0x7f; }

std::string verb(Op op) {
    return op == Op::deposit ? "Deposit" : op == Op::withdraw ? "Withdraw" : "Transfer";
}

Account other(Account a) { return a == Account::checking ? Account::savings : Account::checking; }

std::string direction(Op op, Account account) {
    std::string from = account_name(account);
    if (op == Op::transfer) return from + " to " + account_name(other(account));
    return (op == Op::deposit ? "to " : "from ") + from;
}

std::string capitalized(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

// A refused login in the screen's words.
std::string login_message(const Login& login) {
    switch (login.result) {
        case LoginResult::store_unavailable:
            return "The account store cannot be used now (terv-stat tells why).";
        case LoginResult::wrong_pin: break;
        default: return "Refused: " + refusal_text(login) + ".";
    }
    if (login.wrong_recently < 3) return "Wrong PIN.";
    char buf[32];
    return "Wrong PIN. " + std::to_string(login.wrong_recently) +
           " in the last hour: each further try waits longer, the next one " +
           describe_wait(login.next_wait, buf, sizeof buf) + ".";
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

bool Screen::in_session() const {
    return step_ != Step::pin && step_ != Step::receipt;
}

void Screen::interrupt() {
    if (options_.kiosk) return;  // at a kiosk only SIGTERM or SIGHUP end it
    forget_interrupt();
    Holders holders = table_holders(session_.worker_pid());
    if (step_ == Step::quit_asked || (holders != Holders::last && holders != Holders::unknown)) {
        quit_ = true;
        return;
    }
    quit_return_ = step_;
    quit_return_mark_ = mark_;
    go_to(Step::quit_asked);
    mark_ = 1;  // the mark on "No": Enter alone keeps the balances
    flushinp();
}

bool Screen::key(int ch) {
    if (ch == key_ctrl_c) {
        interrupt();
        return !quit_;
    }
    // Nothing is done on a screen that cannot be seen: until the terminal is
    // large enough to show what a key does, keys are let go, and so are keys
    // typed meanwhile but read only once it has grown (ncurses reports the
    // resize before the input that waits behind it).
    if (ch == KEY_RESIZE && shown_too_small_ && !too_small()) flushinp();
    if (ch == ERR || ch == KEY_RESIZE) return true;
    if (too_small()) {
        drop_pin_entry();
        return true;
    }
    last_key_ = Clock::now();
    if (warned_) {  // the key that answers the idle warning only keeps the session
        warned_ = false;
        return true;
    }
    if (ch == key_ignored) return true;
    switch (step_) {
        case Step::pin: pin_key(ch); break;
        case Step::menu: menu_key(ch); break;
        case Step::end_asked: end_asked_key(ch); break;
        case Step::account: account_key(ch); break;
        case Step::amount: amount_key(ch); break;
        case Step::confirm: confirm_key(ch); break;
        case Step::receipt: receipt_key(ch); break;
        case Step::quit_asked: quit_asked_key(ch); break;
    }
    return !quit_;
}

void Screen::quit_asked_key(int ch) {
    int chosen = ch == key_escape ? 1 : choice(ch, 2);
    if (chosen == 0) quit_ = true;
    if (chosen == 1) {
        step_ = quit_return_;
        mark_ = quit_return_mark_;
    }
}

// A choice of count items numbered from 1: its digit, or Enter on the
// marked one; the arrows move the mark. The index chosen, or -1.
int Screen::choice(int ch, int count) {
    if (ch == KEY_UP || ch == KEY_LEFT) mark_ = (mark_ + count - 1) % count;
    if (ch == KEY_DOWN || ch == KEY_RIGHT) mark_ = (mark_ + 1) % count;
    if (ch == key_enter) return mark_;
    if (ch >= '1' && ch < '1' + count) return ch - '1';
    return -1;
}

void Screen::go_to(Step step) {
    step_ = step;
    mark_ = 0;
}

void Screen::drop_pin_entry() {
    if (step_ != Step::pin) return;
    explicit_bzero(entry_.data(), entry_.size());
    entry_.clear();
}

void Screen::pin_key(int ch) {
    if (guard_.remaining(Clock::now()).count() > 0) return;  // keys typed while waiting are lost
    if (ch == key_enter) {
        try_pin();
    } else if (ch == key_escape) {
        explicit_bzero(entry_.data(), entry_.size());
        entry_.clear();
    } else if (ch == KEY_BACKSPACE) {
        if (!entry_.empty()) entry_.pop_back();
    } else if (ch >= '0' && ch <= '9' && entry_.size() < sizeof(ATM_CUSTOMER::pin_number) - 1) {
        entry_.push_back(static_cast<char>(ch));
    }
}

void Screen::try_pin() {
    if (entry_.empty()) return;  // Enter alone is no try
    // Another teller's wrong PIN may start a wait between the key and the try.
    Login login = log_in(session_, guard_, entry_, [this] {
        return waiting("another teller had a wrong PIN, so this try waits");
    });
    explicit_bzero(entry_.data(), entry_.size());
    entry_.clear();
    if (login.result == LoginResult::welcome) {
        go_to(Step::menu);
        message_.clear();
        show_balances();
        return;
    }
    message_ = login_message(login);
}

void Screen::menu_key(int ch) {
    if (ch == key_escape) {
        message_.clear();
        go_to(Step::end_asked);
        return;
    }
    int chosen = choice(ch, menu_items);
    if (chosen < 0) return;
    message_.clear();
    refused_ = false;
    if (chosen == 0) {
        if (show_balances()) message_ = "The balances above are as stored now.";
    } else if (chosen < fast_cash_first) {
        op_ = chosen == 1 ? Op::deposit : chosen == 2 ? Op::withdraw : Op::transfer;
        fast_ = false;
        go_to(Step::account);
    } else if (chosen < menu_end) {
        op_ = Op::withdraw;
        account_ = Account::checking;
        fast_ = true;
        entry_ = fast_cash[chosen - fast_cash_first];
        Outcome o = check_now();
        if (o.ok) {
            ask_to_confirm();
            return;
        }
        entry_.clear();
        show(o);
    } else {
        end_session(false);
    }
}

void Screen::end_asked_key(int ch) {
    int chosen = ch == key_escape ? 1 : choice(ch, 2);
    if (chosen == 0) end_session(false);
    if (chosen == 1) go_to(Step::menu);
}

void Screen::account_key(int ch) {
    if (ch == key_escape) {
        go_to(Step::menu);
        return;
    }
    int chosen = choice(ch, 2);
    if (chosen < 0) return;
    account_ = chosen == 0 ? Account::checking : Account::savings;
    entry_.clear();
    go_to(Step::amount);
}

void Screen::amount_key(int ch) {
    if (ch == key_escape) {  // back to the account
        entry_.clear();
        message_.clear();
        go_to(Step::account);
        mark_ = account_ == Account::checking ? 0 : 1;
    } else if (ch == key_enter) {
        amount_entered();
    } else if (ch == KEY_BACKSPACE) {
        if (!entry_.empty()) entry_.pop_back();
    } else if ((ch >= '0' && ch <= '9') || ch == '.') {
        if (entry_.size() < max_amount_length) {
            entry_.push_back(static_cast<char>(ch));
            message_.clear();
        } else {
            refuse_amount("an amount has at most " + std::to_string(max_amount_length) +
                          " characters");
        }
    } else if (is_printable_ascii(ch)) {
        refuse_amount(std::string("'") + static_cast<char>(ch) +
                      "' cannot be part of an amount, only the digits 0-9 and '.'");
    } else if (ch == key_foreign) {
        refuse_amount("an amount takes only the digits 0-9 and '.', not other characters");
    }
}

// A refused amount is asked for again, from the start: what was typed ahead
// of the refusal (the rest of a paste) would not be what the customer meant.
void Screen::refuse_amount(const std::string& why) {
    message_ = "Refused: " + why + ". Type the amount again.";
    refused_ = false;
    entry_.clear();
    flushinp();
}

void Screen::amount_entered() {
    Cents cents = 0;
    std::string why;
    if (!parse_amount(entry_, &cents, &why)) {
        refuse_amount(why);
        return;
    }
    Outcome o = check_now();  // not asked when it would be refused
    if (!o.ok) {
        show(o);
        entry_.clear();
        if (session_.active()) message_ += " Type the amount again.";
        flushinp();
        return;
    }
    ask_to_confirm();
}

// The refusal the chosen transaction would get now, or ok.
Outcome Screen::check_now() {
    return op_ == Op::deposit    ? session_.deposit(account_, entry_, true)
           : op_ == Op::withdraw ? session_.withdraw(account_, entry_, true)
                                 : session_.transfer(account_, other(account_), entry_, true);
}

// Whether fast cash of cents can be paid from checking as shown now.
bool Screen::can_pay(Cents cents) const {
    Cents balance = 0;
    return parse_balance(checking_, &balance) && balance >= cents;
}

void Screen::ask_to_confirm() {
    go_to(Step::confirm);
    message_.clear();
    flushinp();  // only a key pressed on seeing the question answers it
}

void Screen::confirm_key(int ch) {
    if (ch == key_escape && !fast_) {  // back to the amount, as typed
        message_.clear();
        go_to(Step::amount);
        return;
    }
    int chosen = ch == key_escape ? 1 : choice(ch, 2);
    if (chosen == 0) run_operation();
    if (chosen == 1) {
        entry_.clear();
        message_ = "Cancelled: nothing was done.";
        go_to(Step::menu);
    }
}

void Screen::run_operation() {
    Outcome o = op_ == Op::deposit    ? session_.deposit(account_, entry_)
                : op_ == Op::withdraw ? session_.withdraw(account_, entry_)
                                      : session_.transfer(account_, other(account_), entry_);
    entry_.clear();
    if (quit_) return;
    go_to(!o.ok && !fast_ ? Step::amount : Step::menu);
    show(o);
    if (step_ == Step::amount) message_ += " Type the amount again.";
}

void Screen::show(const Outcome& o) {
    if (!o.checking.empty() || !o.savings.empty() || o.ok) {
        checking_ = o.checking;
        savings_ = o.savings;
    }
    refused_ = !o.ok;
    if (o.ok)
        message_ = capitalized(o.message) + ".";
    else
        message_ = "Refused: " + o.message + ".";
    if (!session_.active()) end_session(false);
}

// The balances as stored now, with no message of their own; false (the
// refusal shown) when they cannot be read.
bool Screen::show_balances() {
    Outcome o = session_.balance();
    show(o);
    if (o.ok) message_.clear();
    return o.ok;
}

// The balances as stored now. A refusal that quoted the old ones is taken
// down when they change, so that it never contradicts the screen.
void Screen::refresh_balances() {
    if (!in_session() || !session_.active()) return;
    Outcome o = session_.balance();
    if (!o.ok) return;  // the refusal of a transaction says why; the last balances stay
    if (o.checking == checking_ && o.savings == savings_) return;
    if (refused_) {
        message_ = "The balances have just been changed by another teller or program.";
        refused_ = false;
    }
    checking_ = o.checking;
    savings_ = o.savings;
}

void Screen::end_session(bool idle) {
    customer_ = session_.first_name() + " " + session_.last_name();
    receipt_ = session_.receipt();
    session_.end();
    entry_.clear();
    checking_.clear();
    savings_.clear();
    refused_ = warned_ = false;
    receipt_top_ = 0;
    // A customer who walked away is not there to read a receipt, and the
    // next one should not.
    if (idle) {
        receipt_.clear();
        message_ = "Session ended after " + std::to_string(options_.idle_timeout.count()) +
                   " s without a key.";
    } else {
        message_ = receipt_.empty() ? "Session ended. Thank you." : "";
    }
    go_to(receipt_.empty() ? Step::pin : Step::receipt);
    last_key_ = Clock::now();
}

// Transactions a page of the receipt shows: every row of the box it has.
size_t Screen::receipt_page() const {
    int rows = (LINES < box_height ? LINES : box_height) - 4 - receipt_first_row;
    return rows < 2 ? 1 : static_cast<size_t>(rows / 2);
}

void Screen::receipt_key(int ch) {
    const size_t page = receipt_page();
    const size_t last_top = receipt_.size() > page ? receipt_.size() - page : 0;
    if (ch == KEY_UP && receipt_top_ > 0) --receipt_top_;
    if (ch == KEY_DOWN) ++receipt_top_;
    if (ch == KEY_NPAGE || ch == ' ') receipt_top_ += page;
    if (ch == KEY_PPAGE) receipt_top_ = receipt_top_ > page ? receipt_top_ - page : 0;
    if (ch == KEY_HOME) receipt_top_ = 0;
    if (ch == KEY_END) receipt_top_ = last_top;
    if (receipt_top_ > last_top) receipt_top_ = last_top;
    if (ch == key_enter || ch == key_escape) {
        receipt_.clear();
        customer_.clear();
        message_ = "Session ended. Thank you.";
        go_to(Step::pin);
    }
}

// The session's hook while a transaction waits: the screen says for what,
// stays drawn, and Esc (give up) and Ctrl-C (end the teller) are read.
bool Screen::waiting(std::string_view what) {
    last_key_ = Clock::now();  // waiting is not idleness: the session is not to end right after
    waiting_for_ = "Please wait: " + printable(what) + ". Esc gives up" +
                   (options_.kiosk ? "." : "; Ctrl-C ends the teller.");
    draw();
    waiting_for_.clear();
    for (;;) {
        if (stop_requested() != StopSignal::none) quit_ = true;
        if (quit_) return false;
        int ch = read_key(0);
        if (ch == ERR) return true;
        // Ends without asking: the question would be asked of a screen
        // that waits, and the transaction is given up where it can be.
        if (ch == key_ctrl_c && !options_.kiosk) quit_ = true;
        if (ch == key_escape) return false;
        // Other keys are dropped: they would act on a screen that has changed.
    }
}

// How long before the idle timeout the warning comes: 10 s, or half the
// timeout when that is shorter.
Clock::duration Screen::warning_time() const {
    Clock::duration half = options_.idle_timeout / 2;
    Clock::duration ten = std::chrono::seconds(10);
    return half < ten ? half : ten;
}

void Screen::tick() {
    Clock::duration idle = Clock::now() - last_key_;
    if (step_ == Step::quit_asked) return;  // the teller's operator is asked, not a customer
    if (step_ == Step::receipt) {
        if (idle >= options_.idle_timeout) receipt_key(key_escape);
    } else if (step_ != Step::pin) {
        if (idle >= options_.idle_timeout) {
            end_session(true);
            return;
        }
        warned_ = idle >= options_.idle_timeout - warning_time();
        refresh_balances();
    } else if (idle >= options_.idle_timeout && !entry_.empty()) {
        // a PIN begun and left: the next customer starts afresh
        explicit_bzero(entry_.data(), entry_.size());
        entry_.clear();
    }
}

void Screen::put(int row, int col, const std::string& text) const {
    std::string shown = text.substr(0, static_cast<size_t>(width_ - 2 - col));
    mvaddstr(top_ + row, left_ + col, shown.c_str());
}

// "> 2  Deposit": the item and, when it is the marked one, the mark.
void Screen::put_choice(int row, int col, int index, const std::string& label) const {
    if (index == mark_) put(row, col - 2, ">");
    put(row, col, std::to_string(index + 1) + "  " + label);
}

// Wrapped over the message rows, at the bottom of them when it is short.
void Screen::put_message(const std::string& text) const {
    if (text.empty()) return;
    std::vector<std::string> lines = wrap(text, static_cast<size_t>(width_ - 6));
    int rows = message_last_row - message_first_row + 1;
    int row = message_first_row + (static_cast<int>(lines.size()) < rows ? 1 : 0);
    for (const std::string& line : lines) {
        if (row > message_last_row) break;
        put(row++, 3, line);
    }
}

void Screen::prompt(const std::string& text) const {
    put(13, 3, text);
    move(top_ + 13, left_ + 3 + static_cast<int>(std::min(text.size(), size_t(width_ - 5))));
}

void Screen::draw_too_small() const {
    std::string text = "Make the terminal at least " + std::to_string(min_width) + "x" +
                       std::to_string(min_height) + " (now " + std::to_string(COLS) + "x" +
                       std::to_string(LINES) + ")." +
                       (options_.kiosk ? "" : " Ctrl-C ends the teller.") + " Keys are ignored.";
    int row = 0;
    for (const std::string& line : wrap(text, static_cast<size_t>(COLS > 1 ? COLS - 1 : 1)))
        if (row < LINES) mvaddstr(row++, 0, line.c_str());
}

void Screen::draw() {
    erase();
    shown_too_small_ = too_small();
    if (shown_too_small_) {
        draw_too_small();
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
    std::string footer = "Esc: back. Idle " + std::to_string(options_.idle_timeout.count()) +
                         " s ends the session.";
    if (step_ == Step::pin) footer = options_.kiosk ? "" : "Ctrl-C ends the teller.";
    if (step_ == Step::receipt || step_ == Step::quit_asked) footer = "";
    put(height - 2, 3, footer);
    if (!waiting_for_.empty()) {
        put_message(waiting_for_);
    } else if (warned_) {
        auto left = options_.idle_timeout - (Clock::now() - last_key_);
        long long seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
        put_message("No key for a while: the session ends in " + std::to_string(seconds) +
                    " s. Press any key to go on.");
    } else {
        put_message(message_);
    }
    if (step_ == Step::quit_asked)
        draw_quit_asked();
    else if (step_ == Step::pin)
        draw_pin();
    else if (step_ == Step::receipt)
        draw_receipt();
    else
        draw_session();
    refresh();
}

void Screen::draw_pin() const {
    put(2, 3, "Welcome. Please enter your PIN.");
    put(4, 3, "PIN: " + std::string(entry_.size(), '*'));
    put(6, 3, "Type the digits, then Enter.");
    put(7, 3, "Backspace corrects.");
    if (!options_.kiosk) put(11, 3, "Sample customers: see teller --help.");
    auto wait = guard_.remaining(Clock::now());
    if (wait.count() > 0) {
        long long seconds = (static_cast<long long>(wait.count()) + 999) / 1000;
        put(9, 3, "Too many wrong PINs. Wait " + std::to_string(seconds) + " s;");
        put(10, 3, "keys are ignored.");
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
    draw_step();
}

void Screen::draw_step() const {
    Cents cents = 0;
    std::string why;
    switch (step_) {
        case Step::menu: {
            static const char* const items[menu_items] = {
                "Balance",      "Deposit",      "Withdraw",      "Transfer",   "Fast cash 20",
                "Fast cash 50", "Fast cash 100", "Fast cash 200", "End session"};
            for (int i = 0; i < menu_items; ++i) {
                std::string label = items[i];
                // Fast cash that checking cannot pay says so: it is not asked.
                if (i >= fast_cash_first && i < menu_end &&
                    parse_amount(fast_cash[i - fast_cash_first], &cents, &why) && !can_pay(cents))
                    label = std::string(fast_cash[i - fast_cash_first]) + ": not enough";
                put_choice(7 + (i == menu_end ? 4 : i % 4), i < 4 || i == menu_end ? 5 : 26, i,
                           label);
            }
            put(11, 26, "(from checking)");
            prompt("Choose 1-9, or arrows and Enter.");
            return;
        }
        case Step::end_asked:
            put(7, 3, "End the session?");
            put_choice(9, 5, 0, "Yes, end it");
            put_choice(10, 5, 1, "No, go on");
            prompt("Choose 1 or 2, or arrows and Enter.");
            return;
        case Step::account:
            put(7, 3, verb(op_) + (op_ == Op::deposit ? " to:" : op_ == Op::withdraw ? " from:" : ":"));
            put_choice(9, 5, 0, op_ == Op::transfer ? "Checking to savings" : "Checking");
            put_choice(10, 5, 1, op_ == Op::transfer ? "Savings to checking" : "Savings");
            prompt("Choose 1 or 2, or arrows and Enter.");
            return;
        case Step::amount:
            put(7, 3, verb(op_) + " " + direction(op_, account_) + ".");
            put(9, 3, "Type digits and '.', e.g. 25 or 25.50.");
            put(10, 3, "Enter goes on, Esc goes back.");
            prompt("Amount (" + direction(op_, account_) + "): " + entry_);
            return;
        case Step::confirm: {
            parse_amount(entry_, &cents, &why);  // checked before the question
            std::string amount = format_cents(cents);
            put(7, 3, op_ == Op::deposit    ? "Deposit " + amount + " to " + account_name(account_) + "?"
                      : op_ == Op::withdraw ? "Withdraw " + amount + " from " + account_name(account_) + "?"
                                            : "Move " + amount + " from " + direction(op_, account_) + "?");
            put_choice(9, 5, 0, "Yes, " + std::string(op_ == Op::transfer ? "move" : op_ == Op::deposit ? "deposit" : "withdraw") + " " + amount);
            put_choice(10, 5, 1, "No, cancel");
            prompt("Choose 1 or 2, or arrows and Enter.");
            return;
        }
        case Step::pin:
        case Step::receipt:
        case Step::quit_asked:
            return;
    }
}

// Two rows a transaction, as many as the box holds above the position line
// and the prompt; paged like a pager.
void Screen::draw_receipt() const {
    put(2, 3, "Receipt for " + printable(customer_) + ":");
    const size_t page = receipt_page();
    const int height = LINES < box_height ? LINES : box_height;
    size_t shown = 0;
    for (size_t i = receipt_top_; i < receipt_.size() && shown < page; ++i, ++shown) {
        const ReceiptLine& r = receipt_[i];
        int row = receipt_first_row + 2 * static_cast<int>(shown);
        put(row, 3, capitalized(printable(r.what)) + ".");
        put(row + 1, 5, "Checking " + printable(r.checking) + "  Savings " + printable(r.savings));
    }
    if (receipt_.size() > page)
        put(height - 4, 3, std::to_string(receipt_top_ + 1) + "-" +
                               std::to_string(receipt_top_ + shown) + " of " +
                               std::to_string(receipt_.size()) +
                               "; Space/PgDn, PgUp, Home, End");
    put(height - 3, 3, "Press Enter to finish.");
    move(top_ + height - 3, left_ + 25);
}

void Screen::draw_quit_asked() const {
    put(2, 3, "You are the last holder: the balances");
    put(3, 3, "go back to the sample values.");
    put(5, 3, "End anyway?");
    put_choice(7, 5, 0, "Yes, end the teller");
    put_choice(8, 5, 1, "No, go on");
    prompt("Choose 1 or 2, or arrows and Enter.");
}

// Whether the terminal can place text where the screen needs it. Without
// that (TERM=dumb and the like) the screen would be a row of fragments while
// keys still acted, so nothing is drawn and no key is read.
bool can_draw() {
    const char* cup = tigetstr("cup");
    return cup != nullptr && cup != reinterpret_cast<const char*>(-1);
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
    catch_stop_signals(options.kiosk);
    SCREEN* terminal = newterm(nullptr, out, stdin);
    if (terminal == nullptr) {
        fprintf(stderr, "teller: this terminal (TERM) cannot show the screen\n");
        return 1;
    }
    if (!can_draw()) {
        endwin();
        delscreen(terminal);
        fprintf(stderr, "teller: this terminal (TERM) cannot place text, so it cannot show the screen\n");
        return 1;
    }
    raw();
    noecho();
    keypad(stdscr, TRUE);
    set_escdelay(100);
    Screen screen(session, guard, options);
    screen.draw();
    while (!screen.quit()) {
        StopSignal stop = stop_requested();
        if (stop == StopSignal::other) break;
        if (stop == StopSignal::interrupt) screen.interrupt();
        if (screen.quit() || !screen.key(read_key(key_wait_ms))) break;
        screen.tick();
        screen.draw();
    }
    session.set_wait_hook(nullptr);
    session.end();
    endwin();
    delscreen(terminal);
    if (table_holders(session.worker_pid()) == Holders::last)
        fputs(last_holder_note, stderr);
    return 0;
}

}  // namespace teller
