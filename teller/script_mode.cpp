#include "script_mode.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include "printable.h"
#include "table_check.h"

namespace teller {

namespace {

constexpr size_t max_words = 5;
constexpr size_t max_line = 1024;

std::string refusal(const std::string& why) { return "refused: " + why + "\n"; }

std::string balance_lines(const Outcome& o) {
    if (!o.ok) return refusal(o.message);
    return "checking " + printable(o.checking) + "\nsavings " + printable(o.savings) + "\n";
}

// Splits on single spaces; false when there are more than max_words words.
bool split(std::string_view line, std::string_view* words, size_t* count) {
    *count = 0;
    for (size_t start = 0;;) {
        size_t space = line.find(' ', start);
        if (*count == max_words) return false;
        words[(*count)++] = line.substr(start, space == std::string_view::npos ? space : space - start);
        if (space == std::string_view::npos) return true;
        start = space + 1;
    }
}

}  // namespace

std::string ScriptCommands::answer(std::string_view line, bool* quit) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return "";
    std::string_view words[max_words];
    size_t count = 0;
    // Nothing of the line itself is ever repeated back: it may hold a PIN.
    if (!split(line, words, &count)) return refusal("too many words");
    const std::string_view command = words[0];
    if (command == "quit" && count == 1) {
        *quit = true;
        return "";
    }
    if (command == "pin") return count == 2 ? pin(words[1]) : refusal("usage: pin NNNNN");
    if (command == "balance" || command == "eject" || command == "deposit" ||
        command == "withdraw" || command == "transfer") {
        if (!session_.active()) return refusal("no customer session; start one with pin NNNNN");
        if (command == "balance")
            return count == 1 ? balance_lines(session_.balance()) : refusal("usage: balance");
        if (command == "eject") {
            if (count != 1) return refusal("usage: eject");
            std::string bye = "goodbye " + printable(session_.first_name()) + " " +
                              printable(session_.last_name()) + "\n";
            session_.end();
            return bye;
        }
        return account_command(words, count);
    }
    return refusal("unknown command (pin, balance, deposit, withdraw, transfer, eject, quit)");
}

std::string ScriptCommands::pin(std::string_view pin) {
    if (session_.active()) return refusal("a customer session is open; eject it first");
    if (!Session::is_pin_form(pin)) return refusal("a PIN is one to five digits");
    // The wait is served before the try is looked at, so it cannot be skipped.
    auto wait = guard_.remaining(PinGuard::Clock::now());
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    if (session_.start(pin)) {
        guard_.succeeded();
        return "welcome " + printable(session_.first_name()) + " " +
               printable(session_.last_name()) + "\n";
    }
    // Counted like a wrong PIN all the same: looking must not undo the wait.
    guard_.failed(PinGuard::Clock::now());
    std::string unusable;
    if (table_cannot_be_had(&unusable))
        return refusal("the account store cannot be used now: " + unusable);
    if (guard_.wrong_in_a_row() < 3) return refusal("wrong PIN");
    char buf[32];
    return refusal("wrong PIN; " + std::to_string(guard_.wrong_in_a_row()) +
                   " in a row, so the next try waits " +
                   describe_wait(guard_.next_delay(), buf, sizeof buf));
}

std::string ScriptCommands::account_command(const std::string_view* words, size_t count) {
    const std::string_view command = words[0];
    Account a = Account::checking, b = Account::checking;
    if (command == "transfer") {
        if (count != 4) return refusal("usage: transfer FROM TO AMOUNT");
        if (!parse_account(words[1], &a) || !parse_account(words[2], &b))
            return refusal("an account is checking or savings");
        return balance_lines(session_.transfer(a, b, words[3]));
    }
    if (count != 3) return refusal("usage: " + std::string(command) + " ACCOUNT AMOUNT");
    if (!parse_account(words[1], &a)) return refusal("an account is checking or savings");
    return balance_lines(command == "deposit" ? session_.deposit(a, words[2])
                                              : session_.withdraw(a, words[2]));
}

namespace {

enum class Sent { ok, reader_gone, failed };

Sent write_answer(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(1, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EPIPE ? Sent::reader_gone : Sent::failed;
        done += static_cast<size_t>(n);
    }
    return Sent::ok;
}

// Reads fd 0 in blocks and hands out lines; wipes what it has read, since a
// line may hold a PIN.
class LineReader {
public:
    ~LineReader() { explicit_bzero(buf_, sizeof buf_); }
    // One line without its newline; false at the end of input. *too_long is
    // set for a line longer than max_line, which is skipped.
    bool next(std::string_view* line, bool* too_long, bool* failed) {
        *too_long = false;
        for (;;) {
            void* nl = memchr(buf_ + start_, '\n', end_ - start_);
            if (nl != nullptr) {
                size_t at = static_cast<size_t>(static_cast<char*>(nl) - buf_);
                *line = std::string_view(buf_ + start_, at - start_);
                start_ = at + 1;
                *too_long = skipping_ || line->size() > max_line;
                skipping_ = false;
                return true;
            }
            if (end_ - start_ > max_line) {  // drop the rest of an overlong line
                explicit_bzero(buf_, sizeof buf_);
                start_ = end_ = 0;
                skipping_ = true;
            }
            compact();
            ssize_t n = read(0, buf_ + end_, sizeof buf_ - end_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                *failed = n < 0;
                if (end_ == start_ && !skipping_) return false;
                *line = std::string_view(buf_ + start_, end_ - start_);  // last line, no newline
                *too_long = skipping_ || line->size() > max_line;
                skipping_ = false;
                start_ = end_;
                return true;
            }
            end_ += static_cast<size_t>(n);
        }
    }

private:
    void compact() {
        memmove(buf_, buf_ + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
        explicit_bzero(buf_ + end_, sizeof buf_ - end_);
    }
    char buf_[2 * max_line + 2];
    size_t start_ = 0, end_ = 0;
    bool skipping_ = false;
};

}  // namespace

int run_script(Session& session, PinGuard& guard) {
    ScriptCommands commands(session, guard);
    LineReader reader;
    std::string_view line;
    bool too_long = false, failed = false, quit = false;
    while (!quit && reader.next(&line, &too_long, &failed)) {
        std::string text = too_long ? refusal("line too long") : commands.answer(line, &quit);
        Sent sent = write_answer(text);
        if (sent == Sent::reader_gone) return 0;
        if (sent == Sent::failed) {
            fprintf(stderr, "teller: cannot write the answers: %s\n", strerror(errno));
            return 1;
        }
    }
    if (failed) {
        fprintf(stderr, "teller: cannot read the commands: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace teller
