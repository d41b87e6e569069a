// STAND-IN, to be replaced by the shared module for the user's own place
// (src/unix/user_place.h on the branch that moves the table): opens the
// calling user's object `name` for reading and writing, creating it 0600.
// It uses /run/user/<euid> when that is a directory of the user's own that
// nobody else may write, else /dev/shm (as <name>-<euid>). The object is
// opened without following a symbolic link and used only when it is a
// regular file with one link that belongs to the user; its mode is set to
// 0600. Returns the descriptor (O_CLOEXEC, O_NONBLOCK), or -1 with a
// one-line reason in *why.
#pragma once

#include <string>

namespace teller {

int standin_open_user_object(const char* name, std::string* why);

}  // namespace teller
