// The user's SID, the names built from it, the security descriptor every
// object of the table is created with, and the owner and label check of an
// object found under one of those names (user_objects.h).
//
// Local\ is the logon session's namespace, not the user's: another user in
// the same session (runas, a service) can create objects there. The SID in
// the name keeps users apart where everyone plays fair; the owner check
// keeps a squat out where someone does not: an object under our name that
// another user created (so owns) is refused, as src/linux refuses a file
// of another uid. The descriptor grants GENERIC_ALL to the user alone (no
// Administrators, no SYSTEM), so no other ordinary user can open the table.
//
// The integrity label: a process of the same user at low integrity (a
// sandboxed browser, a downloaded program run so) passes that DACL. Every
// object therefore carries a medium mandatory label with no-read-up,
// no-write-up and no-execute-up, so that no process below medium can open
// it for anything but waiting; and an object found under our name with a
// lower label (made by such a process) is not the user's. A process below
// medium cannot create an object labelled medium, and is refused: it has
// no table. Objects without a label count as medium, as the kernel counts
// them.
#include "user_objects.h"
#include "system_calls.h"

#include <aclapi.h>
#include <sddl.h>
#include <string.h>

namespace terv {

namespace {

bool copy_user_sid(UserObjects* u, Refusal* why) {
    HANDLE token;
    if (!sys::OpenProcessToken(sys::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        refuse(why, "the process token cannot be read; not used");
        return false;
    }
    alignas(8) unsigned char buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD len = 0;
    BOOL ok = sys::GetTokenInformation(token, TokenUser, buf, sizeof buf, &len);
    sys::CloseHandle(token);
    if (!ok) {
        refuse(why, "the user of the process token cannot be read; not used");
        return false;
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(buf)->User.Sid;
    if (!sys::CopySid(sizeof u->sid, u->sid, sid)) {
        refuse(why, "the user's SID cannot be copied; not used");
        return false;
    }
    return true;
}

bool name_prefix(UserObjects* u, Refusal* why) {
    char* text = nullptr;
    if (!sys::ConvertSidToStringSidA(u->sid, &text)) {
        refuse(why, "the user's SID cannot be written; not used");
        return false;
    }
    static const char local[] = "Local\\" TERV_TABLE_NAME "-";
    size_t n = strlen(text);
#if TERV_FAULTS
    const char* cell = fault_cell();  // a fault matrix's cell: a table of its own
#else
    const char* cell = "";
#endif
    size_t m = strlen(cell);
    bool fits_prefix = sizeof local - 1 + n + 1 + m < sizeof u->prefix;
    if (fits_prefix) {
        memcpy(u->prefix, local, sizeof local - 1);
        memcpy(u->prefix + sizeof local - 1, text, n + 1);
        if (m != 0) {
            u->prefix[sizeof local - 1 + n] = '-';
            memcpy(u->prefix + sizeof local + n, cell, m + 1);
        }
    }
    sys::LocalFree(text);
    if (!fits_prefix) refuse(why, "the user's SID is too long for the table's name; not used");
    return fits_prefix;
}

// S-1-16-8192, the medium mandatory level.
constexpr SID medium_level = {SID_REVISION, 1, SECURITY_MANDATORY_LABEL_AUTHORITY,
                              {SECURITY_MANDATORY_MEDIUM_RID}};
constexpr DWORD label_policy = SYSTEM_MANDATORY_LABEL_NO_WRITE_UP |
                               SYSTEM_MANDATORY_LABEL_NO_READ_UP |
                               SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP;

bool user_only_descriptor(UserObjects* u, Refusal* why) {
    ACL* acl = reinterpret_cast<ACL*>(u->acl);
    ACL* label = reinterpret_cast<ACL*>(u->label);
    if (!sys::InitializeAcl(acl, sizeof u->acl, ACL_REVISION) ||
        !sys::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, u->sid) ||
        !sys::InitializeAcl(label, sizeof u->label, ACL_REVISION) ||
        !sys::AddMandatoryAce(label, ACL_REVISION, 0, label_policy,
                         const_cast<SID*>(&medium_level)) ||
        !sys::InitializeSecurityDescriptor(&u->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !sys::SetSecurityDescriptorOwner(&u->descriptor, u->sid, FALSE) ||
        !sys::SetSecurityDescriptorDacl(&u->descriptor, TRUE, acl, FALSE) ||
        !sys::SetSecurityDescriptorSacl(&u->descriptor, TRUE, label, FALSE)) {
        refuse(why, "the table's security descriptor cannot be built; not used");
        return false;
    }
    u->attributes = SECURITY_ATTRIBUTES{sizeof u->attributes, &u->descriptor, FALSE};
    return true;
}

}  // namespace

bool user_objects_init(UserObjects* u, Refusal* why) {
    if (!sys::ProcessIdToSessionId(sys::GetCurrentProcessId(), &u->session)) {
        refuse(why, "the process's session cannot be read; not used");
        return false;
    }
    return copy_user_sid(u, why) && name_prefix(u, why) && user_only_descriptor(u, why);
}

bool object_name(const UserObjects& u, const char* what, char* out, size_t size) {
    size_t n = strlen(u.prefix), m = what == nullptr ? 0 : strlen(what);
    if (n + 1 + m + 1 > size) return false;
    memcpy(out, u.prefix, n);
    if (what != nullptr) {
        out[n] = '-';
        memcpy(out + n + 1, what, m);
        n += 1 + m;
    }
    out[n] = '\0';
    return true;
}

namespace {

// The level of a label ACL (null or empty: none, so medium); false when it
// cannot be read.
bool label_level(const ACL* sacl, DWORD* level) {
    *level = SECURITY_MANDATORY_MEDIUM_RID;
    if (sacl == nullptr) return true;
    for (DWORD i = 0; i < sacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!sys::GetAce(const_cast<ACL*>(sacl), i, &ace)) return false;
        if (static_cast<ACE_HEADER*>(ace)->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
        PSID sid = &static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace)->SidStart;
        if (!sys::IsValidSid(sid) || *sys::GetSidSubAuthorityCount(sid) == 0) return false;
        *level = *sys::GetSidSubAuthority(sid, *sys::GetSidSubAuthorityCount(sid) - 1u);
        return true;
    }
    return true;
}

// Whether the owner is the user's SID; unknown when the comparison fails
// (EqualSid says "not equal" and "cannot compare" with the same FALSE).
Whose owner_is_user(const UserObjects& u, PSID owner) {
    if (owner == nullptr) return Whose::unknown;
    sys::SetLastError(ERROR_SUCCESS);
    if (sys::EqualSid(owner, const_cast<unsigned char*>(u.sid))) return Whose::users;
    return sys::GetLastError() == ERROR_SUCCESS ? Whose::others : Whose::unknown;
}

}  // namespace

// Every step that cannot be read says unknown, never "another's": a probe
// takes "another's" for its owner's end (owners.cpp).
Whose whose(const UserObjects& u, HANDLE h) {
    PSID owner = nullptr;
    ACL* sacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (sys::GetSecurityInfo(h, SE_KERNEL_OBJECT,
                             OWNER_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION, &owner,
                             nullptr, nullptr, &sacl, &sd) != ERROR_SUCCESS)
        return Whose::unknown;
    Whose w = owner_is_user(u, owner);
    DWORD level = 0;
    if (w == Whose::users)
        w = !label_level(sacl, &level)                   ? Whose::unknown
            : level >= SECURITY_MANDATORY_MEDIUM_RID ? Whose::users
                                                     : Whose::others;
    sys::LocalFree(sd);
    return w;
}

}  // namespace terv
