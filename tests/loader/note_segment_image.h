// A module file with a program header of our choosing, for the tests and the
// fuzz target of the loader's note reading: a built module's image (read from
// its file) with one of its PT_NOTE or PT_GNU_EH_FRAME headers rewritten as a
// PT_NOTE that says where its notes are, written to a new file and loaded
// from there with dlopen, the way a module handed to a user would be.
//
// Only headers the dynamic linker itself does not act on are rewritten: it
// reads a PT_NOTE aligned to the machine word for its property notes (x86)
// before any code of ours runs, and a hostile one crashes it there (the
// loader cannot help that: it runs only after the dynamic linker loaded the
// file), so such an alignment is changed to half the word.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace terv_test {

// The sizes of a program header (32 bits wide in 32-bit objects).
using SegmentSize = decltype(ElfW(Phdr)::p_filesz);

struct NoteHeader {
    bool on_eh_frame;  // rewrite the PT_GNU_EH_FRAME header, not the PT_NOTE one
    ElfW(Addr) vaddr;
    SegmentSize filesz, memsz, align;
};

class NoteSegmentImage {
public:
    // The image of the module file at `path`; empty() when it cannot be read
    // or has not both headers.
    explicit NoteSegmentImage(const char* path) {
        FILE* f = fopen(path, "rb");
        if (f == nullptr) return;
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) image_.append(buffer, n);
        fclose(f);
        ElfW(Ehdr) eh;
        if (image_.size() < sizeof eh) {
            image_.clear();
            return;
        }
        memcpy(&eh, image_.data(), sizeof eh);
        if (eh.e_phoff > image_.size() || eh.e_phentsize != sizeof(ElfW(Phdr)) ||
            eh.e_phnum > (image_.size() - eh.e_phoff) / sizeof(ElfW(Phdr))) {
            image_.clear();
            return;
        }
        phoff_ = eh.e_phoff;
        for (size_t i = 0; i < eh.e_phnum; ++i) {
            ElfW(Phdr) ph = phdr(i);
            if (ph.p_type == PT_NOTE && note_ < 0) note_ = static_cast<long>(i);
            if (ph.p_type == PT_GNU_EH_FRAME) eh_frame_ = static_cast<long>(i);
            if (ph.p_type == PT_LOAD) loads_.push_back(ph);
        }
        if (note_ < 0 || eh_frame_ < 0) image_.clear();
    }

    bool empty() const { return image_.empty(); }
    const std::vector<ElfW(Phdr)>& loads() const { return loads_; }
    // The original notes: their place in the file and their size.
    ElfW(Phdr) note() const { return phdr(static_cast<size_t>(note_)); }

    // The image with header h and `note_bytes` over the original notes (as
    // far as they reach).
    std::string with(const NoteHeader& h, const std::string& note_bytes) const {
        std::string out = image_;
        ElfW(Phdr) n = note();
        memcpy(&out[n.p_offset], note_bytes.data(),
               note_bytes.size() < n.p_filesz ? note_bytes.size() : n.p_filesz);
        size_t index = static_cast<size_t>(h.on_eh_frame ? eh_frame_ : note_);
        ElfW(Phdr) ph = phdr(index);
        ph.p_type = PT_NOTE;
        ph.p_vaddr = ph.p_paddr = h.vaddr;
        ph.p_filesz = h.filesz;
        ph.p_memsz = h.memsz;
        // 64-bit: 4 for 8; 32-bit: 2 for 4 (which the loader reads as 4).
        ph.p_align = h.align == sizeof(void*) ? sizeof(void*) / 2 : h.align;
        memcpy(&out[phoff_ + index * sizeof ph], &ph, sizeof ph);
        return out;
    }

private:
    ElfW(Phdr) phdr(size_t i) const {
        ElfW(Phdr) ph;
        memcpy(&ph, image_.data() + phoff_ + i * sizeof ph, sizeof ph);
        return ph;
    }

    std::string image_;
    size_t phoff_ = 0;
    long note_ = -1, eh_frame_ = -1;
    std::vector<ElfW(Phdr)> loads_;
};

// Writes `image` to a new file at `path` (a new inode each time, so that
// the dynamic linker never takes it for an object it has loaded before) and
// loads it; null when the dynamic linker refuses it.
inline void* load_image(const std::string& image, const std::string& path) {
    std::string temporary = path + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    if (fd < 0) return nullptr;
    bool written = write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) return nullptr;
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace terv_test
