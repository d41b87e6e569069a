#pragma once

// Moves the calling process into a mount namespace of its own with an empty
// tmpfs on /dev/shm and an empty one on /run/user (so no runtime directory),
// so that it and every process it forks or execs share a table with each
// other and with nobody else. As root it needs no more;
// otherwise it enters a user namespace that maps the caller's own ids.
// Returns false (with a message on stderr) when the kernel refuses.
bool enter_private_shm();
