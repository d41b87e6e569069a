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
    uint64_t self;  // this process's owner id: nonzero, never handed out twice in a table's life
};

// The table this process works on, attached on the first call. False when
// no trustworthy table can be had; the caller then does nothing.
bool platform_attach(Attachment* out);

// The same, but only when this process is attached already (never attaches):
// cheap enough to inline, so that the common path of ATM calls nothing.
bool platform_attached(Attachment* out);

// Sleeps while *word == value, at most about a millisecond; may return
// early. platform_wake wakes one sleeper on word.
void platform_wait(uint32_t* word, uint32_t value);
void platform_wake(uint32_t* word);

// Whether the process that was given owner id `owner` still holds the table:
// unknown when this process cannot tell at the moment (its means of asking is
// gone; see shm_table.cpp), which the caller must not take for dead. Only
// asked about other processes' ids that were handed out (below the header's
// counter); slow, but never waits.
enum class OwnerState { dead, alive, unknown };
OwnerState platform_owner_state(uint64_t owner);

}  // namespace terv
