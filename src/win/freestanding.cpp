// The C functions the DLL calls, written here because it links no C
// runtime (it imports KERNEL32 and ADVAPI32 alone): the compiler's
// memcpy/memmove/memset/memcmp, memchr, strlen, and vsnprintf for refusal texts, which
// knows the conversions this code uses (%s, %d, %u, %lu, %llu, %zu, %%)
// and writes nothing else. Compiled with -fno-builtin and without loop
// pattern distribution, so that none of these becomes a call to itself.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    while (n-- != 0) *d++ = *s++;
    return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    if (d < s) {
        while (n-- != 0) *d++ = *s++;
    } else {
        while (n != 0) {
            --n;
            d[n] = s[n];
        }
    }
    return dst;
}

void* memset(void* dst, int c, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    while (n-- != 0) *d++ = static_cast<unsigned char>(c);
    return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    for (; n != 0; --n, ++x, ++y)
        if (*x != *y) return *x < *y ? -1 : 1;
    return 0;
}

void* memchr(const void* p, int c, size_t n) {
    const auto* x = static_cast<const unsigned char*>(p);
    for (; n != 0; --n, ++x)
        if (*x == static_cast<unsigned char>(c)) return const_cast<unsigned char*>(x);
    return nullptr;
}

size_t strlen(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

}  // extern "C"

namespace {

struct Out {
    char* buf;
    size_t size;
    size_t n;  // characters the whole text needs
    void put(char c) {
        if (n + 1 < size) buf[n] = c;
        ++n;
    }
};

void put_unsigned(Out* o, unsigned long long v, bool negative) {
    char digits[24];
    int k = 0;
    do {
        digits[k++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (negative) o->put('-');
    while (k > 0) o->put(digits[--k]);
}

int finish(Out* o) {
    if (o->size != 0) o->buf[o->n < o->size ? o->n : o->size - 1] = '\0';
    return static_cast<int>(o->n);
}

}  // namespace

// mingw-w64's stdio.h (with __USE_MINGW_ANSI_STDIO=0, as this DLL is built)
// sends vsnprintf to this name.
extern "C" int __ms_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
    Out o = {buf, size, 0};
    for (; *fmt != '\0'; ++fmt) {
        if (*fmt != '%') {
            o.put(*fmt);
            continue;
        }
        ++fmt;
        int longs = 0;
        bool size_t_arg = false;
        while (*fmt == 'l') ++longs, ++fmt;
        if (*fmt == 'z') size_t_arg = true, ++fmt;
        switch (*fmt) {
            case 's':
                for (const char* s = va_arg(ap, const char*); *s != '\0'; ++s) o.put(*s);
                break;
            case 'd': {
                long long v = longs >= 2 ? va_arg(ap, long long)
                              : longs == 1 ? va_arg(ap, long) : va_arg(ap, int);
                put_unsigned(&o, v < 0 ? 0ull - static_cast<unsigned long long>(v)
                                       : static_cast<unsigned long long>(v), v < 0);
                break;
            }
            case 'u':
                put_unsigned(&o, size_t_arg ? va_arg(ap, size_t)
                                 : longs >= 2 ? va_arg(ap, unsigned long long)
                                 : longs == 1 ? va_arg(ap, unsigned long) : va_arg(ap, unsigned),
                             false);
                break;
            case '%':
                o.put('%');
                break;
            default:  // not used by this code: the text ends here
                return finish(&o);
        }
    }
    return finish(&o);
}
