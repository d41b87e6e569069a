/*
 * Loads TERV, resolves its ordinal 1 and passes customer records through it. The entry returns
 * nothing, so a match is read from the record itself. query, update and attach call through atm_,
 * which is null until open succeeds.
 */
#include "atm_link.h"

#include <string.h>

namespace teller {

std::string field_text(const uint8_t* field, size_t width) {
    const void* nul = memchr(field, 0, width);
    // With no NUL in the field, the text is the full width, so the read never passes the field's
    // end.
    size_t length = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - field) : width;
    return std::string(reinterpret_cast<const char*>(field), length);
}

bool set_field(uint8_t* field, size_t width, const std::string& text) {
    // A width of 5 takes at most 4 characters. An embedded NUL is refused because field_text would
    // cut the text there.
    if (text.size() >= width || memchr(text.data(), 0, text.size()) != nullptr) return false;
    memset(field, 0, width);
    memcpy(field, text.data(), text.size());
    return true;
}

AtmLink::~AtmLink() {
    if (module_ != nullptr) terv_free_module(module_);
}

bool AtmLink::open(std::string* why) {
    TERV_ENTRY entry = nullptr;
    if (terv_load_module("TERV", 1, &module_) != TERV_LOAD_OK) {
        *why = terv_load_error();
        module_ = nullptr;
        return false;
    }
    if (terv_entry_by_ordinal(module_, 1, &entry) != TERV_LOAD_OK) {
        *why = terv_load_error();
        terv_free_module(module_);
        // Null again, so the destructor does not free the module a second time.
        module_ = nullptr;
        return false;
    }
    atm_ = reinterpret_cast<Entry>(entry);
    // Held from now on, whatever the first customer does.
    attach();
    return true;
}

void AtmLink::attach() const {
    ATM_CUSTOMER probe;  // an empty PIN matches nobody
    memset(&probe, 0, sizeof probe);
    atm_(ATM_QUERY, &probe);
}

bool AtmLink::query(ATM_CUSTOMER* record) const {
    // Cleared first, so a name left from an earlier call cannot pass for a match.
    memset(record->first_name, 0, sizeof record->first_name);
    atm_(ATM_QUERY, record);
    return record->first_name[0] != 0;
}

bool AtmLink::update(ATM_CUSTOMER* record) const {
    memset(record->first_name, 0, sizeof record->first_name);
    atm_(ATM_UPDATE, record);
    return record->first_name[0] != 0;
}

}  // namespace teller
