// The seam between the account service and the operating system. The core
// (record, table, ATM) calls only these; where the table lives and how a
// sleeping caller is woken or a dead lock holder is recognised is the
// platform layer's business.
#pragma once

#include <stdint.h>

namespace terv {

struct SharedTable;

struct Attachment {
    SharedTable* table;
    uint32_t self;  // this process's owner id, nonzero, unique among holders
};

// The table this process works on, attached on the first call. False when
// no trustworthy table can be had; the caller then does nothing.
bool platform_attach(Attachment* out);

// Sleeps while *word == value, at most about a millisecond; may return early.
void platform_wait(uint32_t* word, uint32_t value);
void platform_wake_all(uint32_t* word);

// Whether the process holding owner id `owner` still holds the table.
bool platform_owner_alive(uint32_t owner);

}  // namespace terv
