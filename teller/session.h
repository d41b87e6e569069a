// One customer's session at the teller, whatever the front end: log in by
// PIN, read the balances, pay in, pay out, move money between the two
// accounts, end. Every transaction is one locked read-compute-write of the
// customer's record (customer_lock.h), whose write is made so that it can be
// given up without doubt (bounded_update.h); amounts are exact cents
// (money.h). A transaction that cannot go on within two seconds is refused
// (busy), and one given up by the wait hook is refused (cancelled), in both
// cases only when nothing was done and nothing will be.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "TERV.h"
#include "atm_link.h"
#include "bounded_update.h"
#include "customer_lock.h"
#include "money.h"
#include "refusal.h"

namespace teller {

enum class Account { checking, savings };
const char* account_name(Account account);
// "checking" or "savings"; false for anything else.
bool parse_account(std::string_view text, Account* account);

// What a transaction came to. A refusal's code is one of refusal.h's;
// in_doubt is no refusal: the teller cannot tell whether the update was
// made (the stored balances are in the outcome).
struct Outcome {
    bool ok = false;
    Code code = Code::none;  // why not, when !ok
    std::string message;   // what was done, or why it was refused
    std::string checking;  // the stored texts, when the record was read
    std::string savings;
    // Not done, and never will be (every !ok but in-doubt).
    bool refused() const { return !ok && code != Code::in_doubt; }
};

// One transaction of the session as the receipt shows it: what was done and
// the stored balances right after it.
struct ReceiptLine {
    std::string what;
    std::string checking;
    std::string savings;
};

// Called about every 100 ms while a transaction waits for something (another
// teller's or front end's hold on the customer): `waiting_for` says what, for
// the person at the machine. Returning false asks the session to give up
// waiting where it still can.
using WaitHook = std::function<bool(std::string_view waiting_for)>;

class Session {
public:
    Session(const AtmLink& atm, const CustomerLocks& locks)
        : atm_(atm), locks_(locks), writer_(atm) {}
    ~Session() { end(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // A PIN as a customer types it: one to five digits.
    static bool is_pin_form(std::string_view pin);
    // Starts a session when the PIN matches a customer; true on a match.
    bool start(std::string_view pin);
    // Whether this process holds the table (attaching to it now if it can),
    // and the teller's lock file beside it; false with the reason when not:
    // a PIN is then not to be tried.
    bool store_ready(std::string* why) const;
    // The lock file's descriptor once store_ready has said yes.
    int lock_file() const { return locks_.file(); }
    bool active() const { return active_; }
    const std::string& first_name() const { return first_; }
    const std::string& last_name() const { return last_; }
    void end();

    Outcome balance();
    // With check_only nothing is stored: the outcome is the refusal the
    // transaction would get from the balances as stored now, or ok. Front
    // ends ask it before they ask the customer to confirm, so that nothing
    // is asked that will be refused (the transaction itself checks again).
    Outcome deposit(Account to, std::string_view amount, bool check_only = false);
    Outcome withdraw(Account from, std::string_view amount, bool check_only = false);
    Outcome transfer(Account from, Account to, std::string_view amount, bool check_only = false);

    // The transactions done in this session, oldest first; emptied by start().
    const std::vector<ReceiptLine>& receipt() const { return receipt_; }
    void set_wait_hook(WaitHook hook) { wait_hook_ = std::move(hook); }
    // The teller's update worker (bounded_update.h), which holds the table
    // while it lives and ends with the teller; -1 when there is none.
    pid_t worker_pid() const { return writer_.pid(); }

    // How long a transaction may wait for others before it is refused.
    static constexpr std::chrono::milliseconds budget{2000};

private:
    Outcome change(Cents checking_delta, Cents savings_delta, const std::string& done,
                   bool check_only);
    Outcome check(Cents checking_delta, Cents savings_delta) const;
    bool keep_waiting(std::string_view waiting_for) const;
    void fill_pin(ATM_CUSTOMER* record) const;

    const AtmLink& atm_;
    const CustomerLocks& locks_;
    UpdateWorker writer_;
    bool active_ = false;
    char pin_[sizeof(ATM_CUSTOMER::pin_number)] = {};
    std::string first_, last_;
    std::vector<ReceiptLine> receipt_;
    WaitHook wait_hook_;
};

}  // namespace teller
