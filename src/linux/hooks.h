// The process's hooks at fork and exit (attach_hooks.cpp), as the hold of
// the table needs them.
#pragma once

namespace terv {

// Whether the fork and exit handlers are registered; registers any that is
// missing (a registration fails only when memory runs out). Called under
// the attach lock before the table is held: without the fork handler a fork
// child would keep the parent's open of the table, and without the exit
// handler an exit would let go of the table under the feet of the threads
// still calling; either makes the hold a refusal, tried again later.
bool hooks_in_place();

}  // namespace terv
