// The loader's reading of the system's library cache: the real one on this
// machine, and images of the format that are well formed or not.
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ld_cache.h"

using namespace terv_loader;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Returns false for each entry, so no entry counts as the one looked for and the visit goes on to
// the last. The context must point to an Entries.
bool collect(const char* name, const char* path, void* context) {
    static_cast<Entries*>(context)->emplace_back(name, path);
    return false;
}

TEST(SystemCache, FindsTheCLibraryByAbsolutePath) {
    SystemCache cache;
    struct Found {
        std::string path;
    } found;
    // The lambda captures nothing, as it has to convert to a plain function pointer; the result
    // travels through the context pointer instead.
    cache.visit(
        [](const char* name, const char* path, void* context) {
            if (strcmp(name, "libc.so.6") != 0) return false;
            static_cast<Found*>(context)->path = path;
            return true;
        },
        &found);
    // An assertion, not an expectation: the next check reads the first character of the path.
    ASSERT_FALSE(found.path.empty()) << "no libc.so.6 in /etc/ld.so.cache";
    EXPECT_EQ(found.path[0], '/');
    EXPECT_EQ(access(found.path.c_str(), F_OK), 0) << found.path;
}

void put32(std::string& s, size_t at, uint32_t v) { memcpy(&s[at], &v, 4); }

// A cache of the current format: the header, the entries, then the strings.
std::string image(const Entries& entries, size_t lead = 0) {
    // Offsets count from the current header, not from the start of the file, so `lead` is left out
    // of them. For the two entries of `two` the strings start at 48 + 2 * 24 = 96; "libterv.so.1"
    // and its NUL take 13 bytes, so its path is at 109.
    std::string strings;
    std::vector<std::pair<uint32_t, uint32_t>> offsets;
    size_t strings_at = 48 + 24 * entries.size();
    for (const auto& [name, path] : entries) {
        uint32_t n = static_cast<uint32_t>(strings_at + strings.size());
        strings += name + '\0';
        uint32_t p = static_cast<uint32_t>(strings_at + strings.size());
        strings += path + '\0';
        offsets.emplace_back(n, p);
    }
    std::string s(lead, '\0');
    // 20 bytes of magic and 28 zero bytes make the 48 that strings_at counts on; the entry count
    // goes right after the magic.
    s += std::string("glibc-ld.so.cache1.1") + std::string(28, '\0');
    put32(s, lead + 20, static_cast<uint32_t>(entries.size()));
    for (const auto& [n, p] : offsets) {
        std::string e(24, '\0');
        put32(e, 0, 0x303);
        put32(e, 4, n);
        put32(e, 8, p);
        s += e;
    }
    return s + strings;
}

// The older format's table of `count` entries before the current one.
std::string old_lead(uint32_t count) {
    std::string s = std::string("ld.so-1.7.0") + std::string(5, '\0');
    put32(s, 12, count);
    s += std::string(12 * count, '\0');
    // The current header starts at a multiple of 8: three entries end at 16 + 3 * 12 = 52, so four
    // zero bytes bring the lead to 56.
    s.resize((s.size() + 7) & ~size_t{7}, '\0');
    return s;
}

struct CacheCase {
    const char* label;
    std::string bytes;
    Entries visited;
};

void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.label; }

class CacheImage : public ::testing::TestWithParam<CacheCase> {};

TEST_P(CacheImage, VisitsOnlyWellFormedAbsoluteEntries) {
    const CacheCase& c = GetParam();
    // Exactly the bytes, so that the address sanitizer sees a read past them.
    std::vector<char> bytes(c.bytes.begin(), c.bytes.end());
    Entries seen;
    // False because collect never returns true; it does not tell a good image from a bad one, so
    // the entries seen are compared as well.
    EXPECT_FALSE(visit_cache_image(bytes.data(), bytes.size(), collect, &seen));
    EXPECT_EQ(seen, c.visited);
}

const Entries two{{"libterv.so.1", "/usr/lib/x86_64-linux-gnu/libterv.so.1"},
                  {"libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6"}};

std::string with_count(std::string s, uint32_t count) {
    put32(s, 20, count);
    return s;
}

// Field 1 is the name's offset and field 2 the path's. Like with_count, this fits only an image
// without a lead.
std::string with_offset(std::string s, size_t entry, size_t field, uint32_t v) {
    put32(s, 48 + 24 * entry + 4 * field, v);
    return s;
}

// In 32 bits the size for count_wraps would come to 48 + 24 * 0xffffffff = 24, which seems to fit
// the file. An entry with a bad offset or an unterminated path is passed over alone: the other one
// is still visited.
INSTANTIATE_TEST_SUITE_P(
    Images, CacheImage,
    ::testing::Values(
        CacheCase{"two_entries", image(two), two},
        CacheCase{"after_the_older_table", old_lead(3) + image(two), two},
        CacheCase{"relative_path_passed_over", image({{"libx.so.1", "x/libx.so.1"}, two[1]}),
                  {two[1]}},
        CacheCase{"empty", "", {}},
        CacheCase{"header_cut_short", image(two).substr(0, 40), {}},
        CacheCase{"other_magic", "glibc-ld.so.cache1.0" + image(two).substr(20), {}},
        CacheCase{"count_beyond_the_file", with_count(image(two), 1000000), {}},
        CacheCase{"count_wraps", with_count(image(two), 0xffffffffu), {}},
        CacheCase{"older_table_beyond_the_file", old_lead(3).substr(0, 16) + image(two), {}},
        CacheCase{"name_offset_beyond_the_file", with_offset(image(two), 0, 1, 0xfffffff0u),
                  {two[1]}},
        CacheCase{"path_not_terminated", image(two).substr(0, image(two).size() - 1), {two[0]}}),
    [](const auto& test_info) { return std::string(test_info.param.label); });

}  // namespace
