// Fuzz target: the loader's reading of a module's export table, from the
// notes of a PT_NOTE segment (as a file handed to a user may carry them) to
// the checked list of exports.
//
// Input: byte 0 picks the reading (bit 0: notes aligned to 8 rather than 4;
// bit 1: the rest is a note descriptor rather than a run of notes), the rest
// is the bytes. They are copied to a buffer of exactly their size, so that
// the address sanitizer sees any read beyond them.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "elf_export_note.h"
#include "module_name.h"

using namespace terv_loader;

namespace {

[[noreturn]] void breach(const char* what) {
    fprintf(stderr, "export_note_fuzz: %s\n", what);
    abort();
}

bool inside(const char* p, size_t n, const std::vector<char>& buf) {
    const char* begin = buf.data();
    const char* end = begin + buf.size();
    return p >= begin && n <= static_cast<size_t>(end - p);
}

bool is_identifier(const char* s, size_t n) {
    if (n == 0 || (s[0] >= '0' && s[0] <= '9')) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

// What an accepted table must be: its exports inside the buffer, each an
// identifier with an ordinal 1..65535, no name and no ordinal twice.
void check_accepted(const ExportNote& note, size_t count, const std::vector<char>& buf) {
    if (!inside(note.data, note.size, buf)) breach("the descriptor lies outside the input");
    if (!is_module_name(note_module_name(note))) breach("accepted a table naming no module");
    std::vector<ExportRecord> seen;
    for (size_t i = 0; i < count; ++i) {
        ExportRecord e = note_export(note, i);
        if (!inside(e.name, e.name_length + 1, buf)) breach("an export name lies outside the input");
        if (!is_identifier(e.name, e.name_length) || e.name[e.name_length] != '@')
            breach("accepted an export name that is no identifier");
        if (e.ordinal < 1 || e.ordinal > 65535) breach("accepted an ordinal out of range");
        for (const ExportRecord& s : seen)
            if (s.ordinal == e.ordinal ||
                (s.name_length == e.name_length && memcmp(s.name, e.name, e.name_length) == 0))
                breach("accepted a name or an ordinal twice");
        seen.push_back(e);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::vector<char> buf(data + 1, data + size);
    ExportNote note{buf.data(), buf.size()};
    if (!(data[0] & 2u) && !find_in_notes(buf.data(), buf.size(), data[0] & 1u ? 8 : 4, &note))
        return 0;
    if (!inside(note.data, note.size, buf)) breach("the found note lies outside the input");
    size_t count = 0;
    const char* problem = nullptr;
    if (check_export_note(note, &count, &problem))
        check_accepted(note, count, buf);
    else if (problem == nullptr)
        breach("a refused table without a reason");
    return 0;
}
