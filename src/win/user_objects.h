// The names and the security of the user's kernel objects on Windows
// (user_objects.cpp): every object of the table is named
// "Local\TERV-<SID>[-<what>]" after the calling user's SID, created with a
// security descriptor that names the user as owner, grants that user alone
// and carries a medium mandatory label, and used only when it is the
// user's (that owner, a label no lower).
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "../core/refusal.h"

namespace terv {

struct UserObjects {
    char prefix[160];  // Local\TERV-<SID>
    DWORD session;     // the terminal-services session whose Local\ that is
    SECURITY_ATTRIBUTES attributes;
    SECURITY_DESCRIPTOR descriptor;
    alignas(8) unsigned char sid[SECURITY_MAX_SID_SIZE];
    alignas(8) unsigned char acl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
    alignas(8) unsigned char label[sizeof(ACL) + sizeof(SYSTEM_MANDATORY_LABEL_ACE) +
                                   SECURITY_MAX_SID_SIZE];
};

// Fills u for the user of the calling process's token; false with why filled.
bool user_objects_init(UserObjects* u, Refusal* why);

// out = prefix, then "-" and what (none when what is null). False when it
// does not fit.
bool object_name(const UserObjects& u, const char* what, char* out, size_t size);

// What the owner and the label of the kernel object h say of it.
enum class Whose {
    users,    // the user's own, at medium integrity or above
    others,   // another owner's, or labelled below medium: a squat
    unknown,  // its security cannot be read now
};
Whose whose(const UserObjects& u, HANDLE h);

}  // namespace terv
