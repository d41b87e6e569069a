// The names and the security of the user's kernel objects on Windows
// (user_objects.cpp): every object of the table is named
// "Local\TERV-<SID>[-<what>]" after the calling user's SID, created with a
// security descriptor that names the user as owner and grants that user
// alone, and used only when its owner is that user.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "../core/refusal.h"

namespace terv {

struct UserObjects {
    char prefix[160];  // Local\TERV-<SID>
    SECURITY_ATTRIBUTES attributes;
    SECURITY_DESCRIPTOR descriptor;
    alignas(8) unsigned char sid[SECURITY_MAX_SID_SIZE];
    alignas(8) unsigned char acl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
};

// Fills u for the user of the calling process's token; false with why filled.
bool user_objects_init(UserObjects* u, Refusal* why);

// out = prefix, then "-" and what (none when what is null). False when it
// does not fit.
bool object_name(const UserObjects& u, const char* what, char* out, size_t size);

// Whether the owner of the kernel object h is the user.
bool owned_by_user(const UserObjects& u, HANDLE h);

}  // namespace terv
