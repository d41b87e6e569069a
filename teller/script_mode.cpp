/*
 * Turns lines read from fd 0 into calls on a customer session and writes the answers to fd 1.
 * run_script drives the loop: LineReader cuts the input into lines, ScriptCommands::answer picks a
 * command by its first word and returns the whole reply as a string, and write_answer sends that
 * before another line is asked for. Commands that move money go through account_command and
 * transaction, which notes the successful ones so that a run whose answers cannot be delivered can
 * still list them on stderr. A line is a view into the reader's buffer and must be used up before
 * the next call.
 */
#include "script_mode.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "last_holder.h"
#include "login.h"
#include "printable.h"

namespace teller {

namespace {

// transfer is the longest command, with four words. The fifth slot lets one surplus word through,
// so "transfer checking savings 5 6" gets that command's usage; a sixth word gives "too many
// words".
constexpr size_t max_words = 5;
// In bytes, before trimming and without the newline: a line of 1024 is accepted, one of 1025
// refused.
constexpr size_t max_line = 1024;

// The help answer counts the newlines here for its header, "help 10" as it stands, so an entry
// must stay on one line and the last one needs its newline too.
const char help_text[] =
    "pin NNNNN                start a customer session: welcome FIRST LAST\n"
    "balance                  checking TEXT, then savings TEXT\n"
    "deposit ACCOUNT AMOUNT   ACCOUNT is checking or savings; answers both balances\n"
    "withdraw ACCOUNT AMOUNT  answers both balance lines\n"
    "transfer FROM TO AMOUNT  answers both balance lines\n"
    "receipt                  receipt N, then the session's N transactions\n"
    "status                   no session, or session FIRST LAST; last-holder yes|no\n"
    "eject                    end the customer's session: goodbye FIRST LAST\n"
    "help                     help N, then N lines: these\n"
    "quit                     end the teller: bye\n";

std::string refusal(Code code, const std::string& why) {
    return std::string("refused: ") + code_word(code) + " " + why + "\n";
}

// An in-doubt outcome is not a refusal, since the money may have moved: it starts with "error:"
// and shows the balances that are known.
std::string refusal(const Outcome& o) {
    if (o.code == Code::in_doubt)
        return "error: in-doubt " + o.message + " (checking " + printable(o.checking) +
               ", savings " + printable(o.savings) + ")\n";
    return refusal(o.code, o.message);
}

// Serves the balance command and those that move money alike, so a failure comes out as one line
// in place of the two balances.
std::string balance_lines(const Outcome& o) {
    if (!o.ok) return refusal(o);
    return "checking " + printable(o.checking) + "\nsavings " + printable(o.savings) + "\n";
}

std::string_view trimmed(std::string_view line) {
    // The carriage return is dropped at the end only, which lets input with CRLF line ends work.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
}

// Splits on single spaces; false when there are more than max_words words.
bool split(std::string_view line, std::string_view* words, size_t* count) {
    *count = 0;
    for (size_t start = 0;;) {
        size_t space = line.find(' ', start);
        // Tested before the store below, so that a word too many cannot be written past the end of
        // the array.
        if (*count == max_words) return false;
        // Two spaces in a row give an empty word: "deposit checking  5" splits into four words and
        // is answered with usage.
        words[(*count)++] = line.substr(start, space == std::string_view::npos ? space : space - start);
        if (space == std::string_view::npos) return true;
        start = space + 1;
    }
}

}  // namespace

std::string ScriptCommands::answer(std::string_view line, bool* quit) {
    line = trimmed(line);
    if (line.empty()) return refusal(Code::unknown_command, "empty line; help lists the commands");
    std::string_view words[max_words];
    size_t count = 0;
    // Nothing of the line itself is ever repeated back: it may hold a PIN.
    if (!split(line, words, &count)) return refusal(Code::usage, "too many words");
    const std::string_view command = words[0];
    auto usage = [&](const char* form) {
        return refusal(Code::usage, std::string("usage: ") + form);
    };
    if (command == "quit") {
        // With surplus words *quit is left alone and the run goes on.
        if (count != 1) return usage("quit");
        *quit = true;
        return "bye\n";
    }
    if (command == "help") {
        if (count != 1) return usage("help");
        const std::string lines = help_text;
        return "help " + std::to_string(std::count(lines.begin(), lines.end(), '\n')) + "\n" + lines;
    }
    if (command == "status") {
        if (count != 1) return usage("status");
        // Worked out before the session is looked at, because both forms of the status line end
        // with it.
        std::string holder = std::string("; ") + holders_word(table_holders(session_.worker_pid()));
        if (!session_.active()) return "no session" + holder + "\n";
        return "session " + printable(session_.first_name()) + " " +
               printable(session_.last_name()) + holder + "\n";
    }
    if (command == "pin") return count == 2 ? pin(words[1]) : usage("pin NNNNN");
    if (command == "balance" || command == "eject" || command == "deposit" ||
        command == "withdraw" || command == "transfer" || command == "receipt") {
        // Comes before the words are counted, so a malformed deposit without a customer is
        // answered with no-session, not usage.
        if (!session_.active())
            return refusal(Code::no_session, "no customer session; start one with pin NNNNN");
        if (command == "balance") return count == 1 ? balance_lines(session_.balance()) : usage("balance");
        if (command == "receipt") return count == 1 ? receipt() : usage("receipt");
        if (command == "eject") {
            if (count != 1) return usage("eject");
            // Must be built before end(), which clears both names.
            std::string bye = "goodbye " + printable(session_.first_name()) + " " +
                              printable(session_.last_name()) + "\n";
            session_.end();
            return bye;
        }
        return account_command(words, count);
    }
    return refusal(Code::unknown_command, "unknown command; help lists the commands");
}

// Logging in is left to log_in, which gets the guard as well as the session; the names in the
// welcome are read from the session it has started.
std::string ScriptCommands::pin(std::string_view pin) {
    Login login = log_in(session_, guard_, pin);
    if (login.result != LoginResult::welcome)
        return refusal(refusal_code(login.result), refusal_text(login));
    return "welcome " + printable(session_.first_name()) + " " + printable(session_.last_name()) +
           "\n";
}

// The header's number is the count of entries, and one line is written for each, so a script knows
// how far to read; without transactions the answer is just "receipt 0".
std::string ScriptCommands::receipt() const {
    const auto& lines = session_.receipt();
    std::string out = "receipt " + std::to_string(lines.size()) + "\n";
    for (const ReceiptLine& r : lines)
        out += r.what + "; checking " + printable(r.checking) + "; savings " +
               printable(r.savings) + "\n";
    return out;
}

// Notes a successful change before answering it. done_ spans the whole run, while the session's
// receipt starts afresh with a new customer, so the customer's name goes into the line.
std::string ScriptCommands::transaction(const Outcome& o) {
    if (o.ok)
        done_.push_back(o.message + " for " + printable(session_.first_name()) + " " +
                        printable(session_.last_name()) + "; checking " + printable(o.checking) +
                        "; savings " + printable(o.savings));
    return balance_lines(o);
}

// Expects answer() to have let through only transfer, deposit and withdraw: whatever is not one of
// the first two is carried out as a withdrawal.
std::string ScriptCommands::account_command(const std::string_view* words, size_t count) {
    const std::string_view command = words[0];
    Account a = Account::checking, b = Account::checking;
    const char* no_account = "an account is checking or savings";
    if (command == "transfer") {
        if (count != 4) return refusal(Code::usage, "usage: transfer FROM TO AMOUNT");
        // Naming the same account twice passes here; Session::transfer refuses it.
        if (!parse_account(words[1], &a) || !parse_account(words[2], &b))
            return refusal(Code::bad_account, no_account);
        return transaction(session_.transfer(a, b, words[3]));
    }
    if (count != 3) return refusal(Code::usage, "usage: " + std::string(command) + " ACCOUNT AMOUNT");
    if (!parse_account(words[1], &a)) return refusal(Code::bad_account, no_account);
    return transaction(command == "deposit" ? session_.deposit(a, words[2])
                                            : session_.withdraw(a, words[2]));
}

namespace {

// Told apart because a reader that has gone ends the run with exit code 0, and another write error
// with 1.
enum class Sent { ok, reader_gone, failed };

// write may take part of the text: if 60 of 100 bytes go out, done becomes 60 and the next turn
// offers the other 40.
Sent write_answer(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(1, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // EPIPE is seen here only if SIGPIPE does not have its default action, which would end the
        // process inside write.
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
            // Looks at what is already buffered before reading, as one read can bring several
            // lines.
            void* nl = memchr(buf_ + start_, '\n', end_ - start_);
            if (nl != nullptr) {
                size_t at = static_cast<size_t>(static_cast<char*>(nl) - buf_);
                *line = std::string_view(buf_ + start_, at - start_);
                // Steps over the newline but leaves the bytes in place, since *line still points
                // at them; compact() wipes them before the next read.
                start_ = at + 1;
                *too_long = skipping_ || line->size() > max_line;
                // This newline ended the overlong line, so the following line counts as a fresh
                // one.
                skipping_ = false;
                return true;
            }
            // More than 1024 bytes without a newline can only be an overlong line. They are wiped
            // at once, and skipping_ remembers that whatever precedes the next newline belongs to
            // it.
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
                // Nothing pending means the end. While skipping, one more line is still reported,
                // perhaps an empty one, so that the overlong line gets its answer.
                if (end_ == start_ && !skipping_) return false;
                *line = std::string_view(buf_ + start_, end_ - start_);  // last line, no newline
                *too_long = skipping_ || line->size() > max_line;
                skipping_ = false;
                // Marks the last line as consumed, so the next call finds an empty buffer if read
                // again brings nothing.
                start_ = end_;
                return true;
            }
            end_ += static_cast<size_t>(n);
        }
    }

private:
    // Moves the unread bytes to the front and wipes all behind them, so a line handed out earlier
    // is gone from the buffer, and its view is no longer valid.
    void compact() {
        memmove(buf_, buf_ + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
        explicit_bzero(buf_ + end_, sizeof buf_ - end_);
    }
    // At most 1024 unread bytes are kept when read is called, which leaves room for 1026 or more.
    // A full buffer would ask read for 0 bytes, and its result of 0 would pass for end of input.
    char buf_[2 * max_line + 2];
    // The unread bytes are those from start_ up to, not including, end_.
    size_t start_ = 0, end_ = 0;
    bool skipping_ = false;
};

// The answers cannot reach their reader any more, and some it may never
// have read were written already: what the run did goes where a script
// can still see it.
void tell_what_was_done(const ScriptCommands& commands, unsigned long answered, const char* why) {
    std::string text = std::string("teller: ") + why + "; stopped after " +
                       std::to_string(answered) + (answered == 1 ? " command" : " commands") +
                       ", which made " + std::to_string(commands.done().size()) +
                       (commands.done().size() == 1 ? " transaction" : " transactions") +
                       (commands.done().empty() ? "" : ":") + "\n";
    for (const std::string& line : commands.done()) text += "teller:   " + line + "\n";
    (void)!write(2, text.data(), text.size());
}

}  // namespace

int run_script(Session& session, PinGuard& guard) {
    ScriptCommands commands(session, guard);
    LineReader reader;
    std::string_view line;
    bool too_long = false, failed = false, quit = false;
    unsigned long answered = 0;
    // quit is tested first, so no input is waited for after the goodbye.
    while (!quit && reader.next(&line, &too_long, &failed)) {
        std::string text =
            too_long ? refusal(Code::usage, "line too long") : commands.answer(line, &quit);
        Sent sent = write_answer(text);
        // Counted before the result is looked at: the command was carried out even if its answer
        // did not get through.
        ++answered;
        if (sent == Sent::reader_gone) {
            tell_what_was_done(commands, answered, "the reader of the answers has gone");
            return 0;
        }
        // errno is still the one write left, so it is printed before the summary does a write of
        // its own.
        if (sent == Sent::failed) {
            fprintf(stderr, "teller: cannot write the answers: %s\n", strerror(errno));
            tell_what_was_done(commands, answered, "the answers cannot be written");
            return 1;
        }
    }
    // Said where a script's log sees it; the status command asks beforehand.
    if (table_holders(session.worker_pid()) == Holders::last)
        fputs(last_holder_note, stderr);
    // A read error ends the loop just as end of input does; this flag tells them apart.
    if (failed) {
        fprintf(stderr, "teller: cannot read the commands: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace teller
