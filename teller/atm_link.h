// The teller's link to TERV: the module loaded by name through the loader,
// ATM resolved by ordinal 1, and the record handled as text fields.
#pragma once

#include <string>

#include "TERV.h"
#include "terv_loader.h"

namespace teller {

// The text of a record field, up to its NUL (or its whole width).
std::string field_text(const uint8_t* field, size_t width);

// Writes text and its NUL into a field and zeroes what follows; false when
// the text (with its NUL) does not fit.
bool set_field(uint8_t* field, size_t width, const std::string& text);

class AtmLink {
public:
    AtmLink() = default;
    ~AtmLink();
    AtmLink(const AtmLink&) = delete;
    AtmLink& operator=(const AtmLink&) = delete;

    // Loads TERV and attaches to the table, which this process then keeps
    // until it ends. False with the loader's message in *why.
    bool open(std::string* why);

    // An ATM_QUERY that matches nobody: the library attaches to the table
    // if it does not hold it yet (after a refusal it tries again at most
    // every 100 ms).
    void attach() const;
    // ATM_QUERY for the PIN in *record; true when a customer matched.
    bool query(ATM_CUSTOMER* record) const;
    // ATM_UPDATE with the PIN and balances in *record; true when a customer
    // matched (the stored record is then in *record).
    bool update(ATM_CUSTOMER* record) const;

private:
    using Entry = void(TERV_CALL*)(uint32_t, P_ATM_CUSTOMER);
    TERV_MODULE* module_ = nullptr;
    Entry atm_ = nullptr;
};

}  // namespace teller
