#include "pe_export_directory.h"

#include <stdlib.h>
#include <string.h>

#include <windows.h>

#include "module_name.h"

namespace terv_loader {

namespace {

constexpr unsigned max_ordinal = 65535;

// [rva, rva + length) lies inside the image.
bool inside(const ExportDirectory& d, uint32_t rva, uint64_t length) {
    // Subtracting avoids the wraparound that rva + length could have. With image_size 0x5000, rva
    // 0x4ff0 admits 16 bytes but not 17. length has 64 bits because four times a table's count may
    // not fit in 32.
    return rva < d.image_size && length <= d.image_size - rva;
}

// Copies the bytes, so rva needs no alignment; keeping the read inside the image is the caller's
// duty.
template <typename T>
T read_at(const unsigned char* image, uint32_t rva) {
    T value;
    memcpy(&value, image + rva, sizeof value);
    return value;
}

// The NUL-terminated string at rva, or null when it runs off the image.
const char* string_at(const ExportDirectory& d, uint32_t rva) {
    // Also keeps the subtraction below from wrapping.
    if (rva >= d.image_size) return nullptr;
    const char* s = reinterpret_cast<const char*>(d.image + rva);
    return memchr(s, 0, d.image_size - rva) ? s : nullptr;
}

uint32_t function_rva(const ExportDirectory& d, uint32_t index) {
    return read_at<uint32_t>(d.image, d.functions + 4 * index);
}

// The name of address-table slot `index` by the index of slot_names, or
// null when none names it.
const char* name_of(const ExportDirectory& d, const uint32_t* slot_names, uint32_t index) {
    uint32_t rva = slot_names[index];
    return rva != 0 ? string_at(d, rva) : nullptr;
}

// The length of the module name: up to a last ".DLL", if any.
size_t module_name_length(const char* s) {
    size_t n = strlen(s);
    // FOO.DLL gives 3. A bare .dll keeps its 4 characters, and check_export_directory then rejects
    // it for the dot.
    if (n > 4 && _stricmp(s + n - 4, ".dll") == 0) n -= 4;
    return n;
}

}  // namespace

DirectoryFound find_export_directory(const void* image, ExportDirectory* out,
                                     const char** problem) {
    const unsigned char* base = static_cast<const unsigned char*>(image);
    const IMAGE_DOS_HEADER dos = read_at<IMAGE_DOS_HEADER>(base, 0);
    // The headers were checked by the system's loader; these checks keep
    // every later read inside the image all the same.
    const uint32_t nt = static_cast<uint32_t>(dos.e_lfanew);
    const IMAGE_NT_HEADERS headers = read_at<IMAGE_NT_HEADERS>(base, nt);
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || headers.Signature != IMAGE_NT_SIGNATURE ||
        headers.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR_MAGIC) {
        *problem = "its headers are not those of a PE image of this word size";
        return DirectoryFound::bad;
    }
    ExportDirectory d{};
    d.image = base;
    d.image_size = headers.OptionalHeader.SizeOfImage;
    if (headers.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT)
        return DirectoryFound::none;
    const IMAGE_DATA_DIRECTORY place =
        headers.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (place.VirtualAddress == 0 || place.Size == 0) return DirectoryFound::none;
    d.rva = place.VirtualAddress;
    d.size = place.Size;
    if (!inside(d, d.rva, sizeof(IMAGE_EXPORT_DIRECTORY))) {
        *problem = "its export directory lies outside the image";
        return DirectoryFound::bad;
    }
    const IMAGE_EXPORT_DIRECTORY e = read_at<IMAGE_EXPORT_DIRECTORY>(base, d.rva);
    d.ordinal_base = e.Base;
    d.function_count = e.NumberOfFunctions;
    d.name_count = e.NumberOfNames;
    d.functions = e.AddressOfFunctions;
    d.names = e.AddressOfNames;
    d.name_ordinals = e.AddressOfNameOrdinals;
    d.module_name = e.Name;
    // Passing here is what lets function_rva and name_of read the tables without bounds tests. The
    // RVAs of the strings are not covered; string_at tests those.
    if (!inside(d, d.functions, 4ull * d.function_count) ||
        !inside(d, d.names, 4ull * d.name_count) ||
        !inside(d, d.name_ordinals, 2ull * d.name_count)) {
        *problem = "a table of its export directory lies outside the image";
        return DirectoryFound::bad;
    }
    *out = d;
    return DirectoryFound::yes;
}

uint32_t* index_slot_names(const ExportDirectory& d) {
    uint32_t* names = static_cast<uint32_t*>(calloc(d.function_count + 1u, sizeof(uint32_t)));
    if (names == nullptr) return nullptr;
    // Backwards, so that the first name of a slot is the one that stays (as
    // GetProcAddress's own lookup of that slot's entry would find it first).
    for (uint32_t i = d.name_count; i-- > 0;) {
        uint16_t slot = read_at<uint16_t>(d.image, d.name_ordinals + 2 * i);
        uint32_t rva = read_at<uint32_t>(d.image, d.names + 4 * i);
        if (slot < d.function_count && rva != 0) names[slot] = rva;  // RVA 0 names nothing
    }
    return names;
}

bool check_export_directory(const ExportDirectory& d, const uint32_t* slot_names, size_t* count,
                            const char** problem) {
    const char* module = string_at(d, d.module_name);
    if (module == nullptr) {
        *problem = "it names no module";
        return false;
    }
    size_t length = module_name_length(module);
    if (length == 0 || length > max_module_name) {
        *problem = "it names no module";
        return false;
    }
    for (size_t i = 0; i < length; ++i)
        if (!is_name_char(module[i])) {
            *problem = "it names no module";
            return false;
        }
    size_t n = 0;
    for (uint32_t i = 0; i < d.function_count; ++i) {
        uint32_t rva = function_rva(d, i);
        if (rva == 0) continue;  // an unused ordinal
        const char* name = name_of(d, slot_names, i);
        if (name == nullptr || !is_identifier(name, strlen(name))) {
            *problem = "an export has no name";
            return false;
        }
        if (static_cast<uint64_t>(d.ordinal_base) + i < 1 ||
            static_cast<uint64_t>(d.ordinal_base) + i > max_ordinal) {
            *problem = "an export's ordinal is not 1..65535";
            return false;
        }
        if (rva >= d.rva && rva - d.rva < d.size) {
            *problem = "an export is forwarded to another module";
            return false;
        }
        if (rva >= d.image_size) {
            *problem = "an export lies outside the image";
            return false;
        }
        ++n;
    }
    *count = n;
    return true;
}

const char* directory_module_name(const ExportDirectory& d, size_t* length) {
    const char* module = string_at(d, d.module_name);
    *length = module_name_length(module);
    return module;
}

DirectoryExport directory_slot(const ExportDirectory& d, const uint32_t* slot_names,
                               uint32_t slot) {
    uint32_t rva = function_rva(d, slot);
    if (rva == 0) return DirectoryExport{nullptr, 0, 0};
    return DirectoryExport{name_of(d, slot_names, slot), d.ordinal_base + slot, rva};
}

}  // namespace terv_loader
