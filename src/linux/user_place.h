// The calling user's own place for a named object that every process of the
// user shares: the table (table_object_name), the teller's lock file
// ("TERV-teller").
// See user_place.cpp for the rule that picks the place and the checks.
#pragma once

#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include "../core/refusal.h"
#include "byte_lock.h"

namespace terv {

// Why an object cannot be used: a Refusal (refusal.h), one line naming
// the path.

// The text of an error number, for a refusal; strerror may share one
// buffer between threads.
struct ErrorText {
    char buf[64];
    const char* text;
    explicit ErrorText(int err) : buf{}, text(strerror_r(err, buf, sizeof buf)) {}
};

// Bytes of an object that the place rule locks (open-file-description locks):
//   place_holders_byte  held shared by every process that holds the object;
//   place_choice_byte   of the /dev/shm object only: the choice lock.
// Users of the object may lock bytes from place_free_byte on.
constexpr int64_t place_holders_byte = 0;
constexpr int64_t place_choice_byte = 1;
constexpr int64_t place_free_byte = 64;

// The user's table object: named after the module (the build says which).
constexpr const char* table_object_name = TERV_TABLE_NAME;

// Opens the calling user's object `name` (created when missing, mode 0600
// whatever the umask) in the place the rule picks, so that every process of
// the user that opens `name` at the same time gets the same file. The
// descriptor (O_RDWR, O_CLOEXEC) holds the object until it is closed. -1 with
// why->reason filled when the object cannot be used. Never waits long: a
// lock held by a stalled process of the user makes it a refusal.
int open_user_object(const char* name, Refusal* why);

// What a holder does with the object's content, for objects that have one.
struct PlaceUse {
    // Called while nobody else holds the object (it is held exclusively):
    // the content is whatever an earlier holder left and is to be written afresh.
    bool (*fresh)(int fd, const char* path, void* ctx, Refusal* why);
    // Called once the object is held shared along with other holders.
    bool (*joined)(int fd, const char* path, void* ctx, Refusal* why);
    void* ctx;
};

// Said of the fallback after its path: a process of the user keeps its
// choice lock and does not finish.
constexpr const char* choice_kept_text =
    "its choice lock is kept by a process that does not finish; not used now";

// How long open_user_object waits at most for a lock that another process
// of the user keeps, before it takes the process to be stalled.
constexpr long place_lock_budget_ns = 1000000000L;

// open_user_object with `use` run on the content before the descriptor is
// returned; a false from it is a refusal (the descriptor is closed). Waits
// for a kept lock wait_ns at most (0: tries once).
int hold_user_object(const char* name, const PlaceUse* use, long wait_ns, Refusal* why);

// fstat of fd, or fstatat on the descriptor when fstat cannot answer (a
// second way to ask, for where an answer must be had); false with errno set.
bool stat_descriptor(int fd, struct stat* st);

// Where the object is, as seen without changing anything (terv-stat).
enum class PlaceKind { none, runtime, fallback };

// The path of the user's object `name` in one place (runtime or fallback);
// false when it does not fit in size bytes.
bool user_object_path(const char* name, PlaceKind kind, char* out, unsigned long size);

// open_user_object without the choice: the object `name` in the given place,
// for an object that must go beside another one whose place is known (the
// teller's lock file beside the table it holds). Checked as there.
int open_user_object_in(const char* name, PlaceKind kind, Refusal* why);

struct PlaceSurvey {
    char runtime_path[160];   // /run/user/<euid>/<name>
    char fallback_path[160];  // /dev/shm/<name>-<euid>
    bool runtime_usable, fallback_usable;
    Refusal runtime_why, fallback_why;  // why not usable; or notes a missing object
    bool runtime_held, fallback_held;        // whether some process holds it
    // A lock that a stalled process of the user keeps (see open_user_object):
    // the fallback's choice lock, or the chosen object's holders byte held
    // exclusively while it is written afresh. Either makes attaching a refusal.
    bool choice_stuck, setup_stuck;
    // Where the object is held now, or where the next process would create
    // it; none when neither place can be used, with the library's reason.
    PlaceKind chosen;
    Refusal refusal;
    int fd;  // read-only descriptor of the chosen object if it exists, else -1
};

// The library's own path (hold_user_object's facts, choice and reasons),
// looking only: no object is made, no lock is taken, objects are opened
// read-only and judged as a holder's read-write open would be.
void survey_user_object(const char* name, PlaceSurvey* out);

}  // namespace terv
