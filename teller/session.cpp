/*
 * Carries out a customer's session on the account table. start looks the customer up by PIN and
 * keeps the PIN and names, which later calls use to find the record and lock it; balances are not
 * kept but queried anew. deposit, withdraw and transfer turn their amount into two signed changes
 * in cents, one per account, and hand them to change, which locks, reads, computes, stores and
 * compares, and adds to the receipt only when all of that succeeded. Failures come back as an
 * Outcome with a code and a message.
 */
#include "session.h"

#include <string.h>

#include "held_table.h"
#include "table_check.h"

namespace teller {

namespace {

// Keeps the PIN out of memory that is reused after a call.
struct WipedRecord {
    ATM_CUSTOMER r;
    // The zeros matter: start copies in just the digits of the PIN, and what follows them in the
    // field has to be its terminator.
    WipedRecord() { memset(&r, 0, sizeof r); }
    ~WipedRecord() { explicit_bzero(&r, sizeof r); }
};

// Sets the code and the message; the balances keep the defaults of Outcome.
Outcome refused(Code code, std::string why) {
    Outcome o;
    o.code = code;
    o.message = std::move(why);
    return o;
}

const char gone[] = "the account store cannot be used now (the customer is not found in it)";

void read_balances(const ATM_CUSTOMER& r, Outcome* o) {
    o->checking = field_text(r.checking_balance, sizeof r.checking_balance);
    o->savings = field_text(r.savings_balance, sizeof r.savings_balance);
}

// The new balance of one account, or false with the reason.
bool apply(Account account, const std::string& stored, Cents delta, std::string* result,
           Outcome* why_not) {
    // A failing path fills in both code and message, and leaves *result unset.
    std::string* why = &why_not->message;
    // In a deposit to checking the savings change is 0, so a savings field that cannot be parsed
    // does not stop the deposit.
    if (delta == 0) {
        *result = stored;  // untouched: written back as it was, whatever it is
        return true;
    }
    Cents balance = 0;
    const std::string name = account_name(account);
    if (!parse_balance(stored, &balance)) {
        why_not->code = Code::unusable_balance;
        *why = "the stored " + name + " balance is not an amount the teller can work with";
        return false;
    }
    Cents after = balance + delta;
    // Taking out the whole balance is allowed: 2000 cents less 2000 gives 0 and passes, less 2001
    // gives -1 and is refused.
    if (after < 0) {
        why_not->code = Code::not_enough;
        *why = "not enough money in " + name + " (balance " + format_cents(balance) + ")";
        return false;
    }
    // A balance of exactly max_balance is still accepted.
    if (after > max_balance) {
        why_not->code = Code::over_limit;
        *why = "the new " + name + " balance would be above 99999.99, more than it can hold";
        return false;
    }
    *result = format_cents(after);
    return true;
}

}  // namespace

const char* account_name(Account account) {
    return account == Account::checking ? "checking" : "savings";
}

// The match is exact, so "Checking" or an empty word is refused, with *account left as it was.
bool parse_account(std::string_view text, Account* account) {
    if (text == "checking") *account = Account::checking;
    else if (text == "savings") *account = Account::savings;
    else return false;
    return true;
}

// Digits only, and at least one byte shorter than the record's field, so that a terminating zero
// fits. A PIN with fewer digits passes this test.
bool Session::is_pin_form(std::string_view pin) {
    if (pin.empty() || pin.size() >= sizeof(ATM_CUSTOMER::pin_number)) return false;
    for (char c : pin)
        if (c < '0' || c > '9') return false;
    return true;
}

void Session::fill_pin(ATM_CUSTOMER* record) const {
    memcpy(record->pin_number, pin_, sizeof record->pin_number);
}

// The old session is ended first, so a failed start leaves no customer active. The receipt is
// cleared here and not in end(), which keeps it readable after the session is over.
bool Session::start(std::string_view pin) {
    end();
    receipt_.clear();
    // Must come before the copy below, which relies on the length having been checked.
    if (!is_pin_form(pin)) return false;
    WipedRecord rec;
    memcpy(rec.r.pin_number, pin.data(), pin.size());
    if (!atm_.query(&rec.r)) return false;
    memcpy(pin_, rec.r.pin_number, sizeof pin_);
    first_ = field_text(rec.r.first_name, sizeof rec.r.first_name);
    last_ = field_text(rec.r.last_name, sizeof rec.r.last_name);
    // Set last, once the PIN and the names are in place.
    active_ = true;
    return true;
}

bool Session::store_ready(std::string* why) const {
    atm_.attach();
    if (held_table_place() == terv::PlaceKind::none) {
        // The general text is a fallback for when table_cannot_be_had returns false.
        if (!table_cannot_be_had(why))
            *why = "this teller cannot reach the table (out of descriptors or memory?)";
        return false;
    }
    // Having the table is not enough, because a change also needs the customer's lock; this asks
    // for its descriptor ahead of time.
    return locks_.fd(why) >= 0;
}

// Does no harm without a session, and start relies on that. The PIN is wiped with explicit_bzero,
// which the compiler may not leave out.
void Session::end() {
    explicit_bzero(pin_, sizeof pin_);
    first_.clear();
    last_.clear();
    active_ = false;
}

Outcome Session::balance() {
    if (!active_) return refused(Code::no_session, "no customer session");
    WipedRecord rec;
    fill_pin(&rec.r);
    if (!atm_.query(&rec.r)) return refused(Code::store_unavailable, gone);
    Outcome o;
    o.ok = true;
    o.message = "balances";
    read_balances(rec.r, &o);
    return o;
}

Outcome Session::deposit(Account to, std::string_view amount, bool check_only) {
    Cents cents = 0;
    std::string why;
    if (!parse_amount(amount, &cents, &why)) return refused(Code::bad_amount, why);
    // One of the two changes is 0: 500 cents to savings become change(0, 500).
    return change(to == Account::checking ? cents : 0, to == Account::savings ? cents : 0,
                  "deposited " + format_cents(cents) + " to " + account_name(to), check_only);
}

Outcome Session::withdraw(Account from, std::string_view amount, bool check_only) {
    Cents cents = 0;
    std::string why;
    if (!parse_amount(amount, &cents, &why)) return refused(Code::bad_amount, why);
    // As in deposit but negative: 500 cents from checking become change(-500, 0).
    return change(from == Account::checking ? -cents : 0, from == Account::savings ? -cents : 0,
                  "withdrew " + format_cents(cents) + " from " + account_name(from), check_only);
}

Outcome Session::transfer(Account from, Account to, std::string_view amount,
                          bool check_only) {
    // Refused before the amount is parsed; the signs worked out below assume two different
    // accounts.
    if (from == to) return refused(Code::bad_account, "a transfer goes from one account to the other");
    Cents cents = 0;
    std::string why;
    if (!parse_amount(amount, &cents, &why)) return refused(Code::bad_amount, why);
    // The two changes cancel out: 500 cents from checking to savings give -500 and 500, so the
    // total stays the same.
    Cents to_checking = to == Account::checking ? cents : -cents;
    return change(to_checking, -to_checking,
                  "moved " + format_cents(cents) + " from " + account_name(from) + " to " +
                      account_name(to),
                  check_only);
}

// Without a hook the answer is to go on waiting, and the deadline is then what ends the wait. A
// hook that returns false gives up.
bool Session::keep_waiting(std::string_view waiting_for) const {
    return !wait_hook_ || wait_hook_(waiting_for);
}

// One transaction: under the customer's lock, read the record, work out both
// balances, store them (bounded_update.h), and check that the table holds
// what was stored. Everything waited for shares one deadline.
// The balances as stored now, and whether the change would fit them.
Outcome Session::check(Cents checking_delta, Cents savings_delta) const {
    // No lock is taken and nothing is written, so the answer holds for the moment of the query;
    // the real change works everything out again.
    WipedRecord rec;
    fill_pin(&rec.r);
    if (!atm_.query(&rec.r)) return refused(Code::store_unavailable, gone);
    Outcome o;
    read_balances(rec.r, &o);
    std::string checking, savings;
    // Stops at the first account that fails, so the code and message are about that one.
    o.ok = apply(Account::checking, o.checking, checking_delta, &checking, &o) &&
           apply(Account::savings, o.savings, savings_delta, &savings, &o);
    return o;
}

Outcome Session::change(Cents checking_delta, Cents savings_delta, const std::string& done,
                        bool check_only) {
    if (!active_) return refused(Code::no_session, "no customer session");
    if (check_only) return check(checking_delta, savings_delta);
    // Fixed once, before the lock: time spent waiting for the lock is no longer there for the
    // update.
    const auto deadline = std::chrono::steady_clock::now() + budget;
    WipedRecord rec, before;
    fill_pin(&rec.r);
    // The lock goes by the customer's names. held lives until change returns, so the reading, the
    // update and the final comparison all happen under it.
    CustomerLocks::Held held(
        locks_, first_, last_,
        [this] { return keep_waiting("another teller that is busy with this customer"); },
        deadline);
    if (!held.ok()) return refused(held.code(), held.why());
    // Read only after the lock is held. If two tellers both read 100.00 and then added 10.00 and
    // 20.00, the later write would leave 120.00 instead of 130.00.
    if (!atm_.query(&rec.r)) return refused(Code::store_unavailable, gone);
    // The record as it was read goes to the writer beside the new one.
    memcpy(&before.r, &rec.r, sizeof rec.r);
    Outcome o;
    read_balances(rec.r, &o);
    std::string checking, savings;
    if (!apply(Account::checking, o.checking, checking_delta, &checking, &o) ||
        !apply(Account::savings, o.savings, savings_delta, &savings, &o))
        return o;
    // Changes only the copy in memory; if either text does not fit, the table has not been touched
    // yet.
    if (!set_field(rec.r.checking_balance, sizeof rec.r.checking_balance, checking) ||
        !set_field(rec.r.savings_balance, sizeof rec.r.savings_balance, savings)) {
        o.code = Code::unusable_balance;
        o.message = "the new balances do not fit the record";
        return o;
    }
    // Separates the two reasons for not_done: a wait that was given up is reported as cancelled,
    // one that ran out as busy.
    bool given_up = false;
    UpdateEnd end = writer_.update(
        &rec.r, before.r, deadline,
        [this] {
            return keep_waiting("another program of yours that holds this customer's record "
                                "(it may be stopped)");
        },
        &given_up);
    // Only done goes on to the comparison below; the other cases return, and none of them adds to
    // the receipt.
    switch (end) {
        case UpdateEnd::done: break;
        case UpdateEnd::no_match: return refused(Code::store_unavailable, gone);
        case UpdateEnd::cannot_run:
            return refused(Code::store_unavailable, std::string("cannot start the teller's writer: ") +
                                                    strerror(errno));
        case UpdateEnd::not_done:
            if (given_up)
                return refused(Code::cancelled, "given up while another program of yours held this "
                                            "customer's record; nothing was done");
            return refused(Code::busy, "another program of yours holds this customer's record (it "
                                   "may be stopped); nothing was done, try again");
        case UpdateEnd::in_doubt:
            read_balances(rec.r, &o);
            o.code = Code::in_doubt;
            o.message = "the update was given up while another program of yours held the "
                        "record, and the record now shows other balances: it may or may not "
                        "have been made";
            return o;
        case UpdateEnd::unreadable:
            o.code = Code::in_doubt;
            o.message = "the update was given up while another program of yours held the "
                        "record, and the record cannot be read now: it may or may not have "
                        "been made";
            // Replaces the balances read before the update, which could otherwise be taken for
            // current ones.
            o.checking = o.savings = "unknown";
            return o;
    }
    read_balances(rec.r, &o);
    // Compares text, not amounts. An account whose change was 0 must show the very text it had
    // before.
    if (o.checking != checking || o.savings != savings) {
        o.code = Code::in_doubt;
        o.message = "the table did not keep the new balances";
        return o;
    }
    o.ok = true;
    o.message = done;
    receipt_.push_back({done, o.checking, o.savings});
    return o;
}

}  // namespace teller
