// The process's attachment to the user's table (attach.cpp): what ATM asks
// for, and what the platform's hooks call.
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
bool table_attach(Attachment* out);

// The same, but only when this process is attached already (never attaches):
// cheap enough to inline, so that the common path of ATM calls nothing.
bool table_attached(Attachment* out);

// For the platform layer's hooks (platform_prepare_hooks). None waits.
// In a fork child: forget the parent's attachment; the next call attaches anew.
void attach_fork_child_hook();
// At exit: do nothing more, and leave the table to the system.
void attach_exit_hook();
// At unload (and after attach_exit_hook, at exit): close the attachment;
// let go of the table unless the process is exiting.
void attach_unload_hook();

}  // namespace terv
