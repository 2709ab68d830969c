// Bounded strings, prefix tests, number and size parsing and a few small
// helpers whose exact behaviour other code depends on.
#include "util/osdep.h"

#include "util/cutils.h"

#include <cctype>
#include <climits>
#include <cmath>

#include "util/error-report.h"

// ---------------------------------------------------------------------------
// Strings

void strcpy_bounded(char *buf, int buf_size, const char *str)
{
    if (buf_size <= 0) {
        return;
    }
    char *q = buf;
    char *end = buf + buf_size - 1;
    while (q < end && *str) {
        *q++ = *str++;
    }
    *q = '\0';
}

char *strcat_bounded(char *buf, int buf_size, const char *s)
{
    // Bounded so that a buffer holding no terminator is never read past its
    // end; such a buffer counts as full.
    int len = strlen_bounded(buf, buf_size);
    if (len < buf_size) {
        strcpy_bounded(buf + len, buf_size - len, s);
    }
    return buf;
}

void strpadcpy(char *buf, int buf_size, const char *str, char pad)
{
    if (buf_size <= 0) {
        return;
    }
    int len = strlen_bounded(str, buf_size);
    memcpy(buf, str, len);
    memset(buf + len, pad, buf_size - len);
}

int strlen_bounded(const char *s, int max_len)
{
    int i = 0;
    while (i < max_len && s[i]) {
        i++;
    }
    return i;
}

int strstart(const char *str, const char *val, const char **ptr)
{
    const char *p = str;
    const char *q = val;
    while (*q != '\0') {
        if (*p != *q) {
            return 0;
        }
        p++;
        q++;
    }
    if (ptr) {
        *ptr = p;
    }
    return 1;
}

int stristart(const char *str, const char *val, const char **ptr)
{
    const char *p = str;
    const char *q = val;
    while (*q != '\0') {
        if (g_ascii_toupper(*p) != g_ascii_toupper(*q)) {
            return 0;
        }
        p++;
        q++;
    }
    if (ptr) {
        *ptr = p;
    }
    return 1;
}

char *zyva_strsep(char **input, const char *delim)
{
    char *result = *input;
    if (result == nullptr) {
        return nullptr;
    }
    char *p = result + strcspn(result, delim);
    if (*p == '\0') {
        *input = nullptr;
    } else {
        *p = '\0';
        *input = p + 1;
    }
    return result;
}

const char *zyva_ether_ntoa(const uint8_t *mac)
{
    // One buffer per thread, so callers on different threads never race.
    static thread_local char buf[18];

    snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x",
             mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return buf;
}

// ---------------------------------------------------------------------------
// Numbers

namespace {

static_assert(sizeof(long long) == 8, "the 64-bit conversions use long long");

// The end rules shared by the zyva_strto* family, applied once the
// conversion stopped at ep with the given errno.
int strto_end_check(const char *nptr, const char *ep, const char **endptr, int conv_errno)
{
    if (endptr) {
        *endptr = ep;
    }
    if (ep == nptr && conv_errno != ERANGE) {
        return -EINVAL;
    }
    if (!endptr && *ep) {
        return -EINVAL;
    }
    return -conv_errno;
}

// The C library refuses these bases without reporting where it stopped.
bool invalid_base(int base)
{
    return base < 0 || base == 1 || base > 36;
}

// Runs conv(nptr, &end, base, result), which converts and returns the errno
// of the conversion with its own range rules applied, and then the end rules.
template <typename T, typename Conv>
int strto_checked(const char *nptr, const char **endptr, int base, T *result, Conv conv)
{
    if (!nptr) {
        if (endptr) {
            *endptr = nullptr;
        }
        return -EINVAL;
    }
    if (invalid_base(base)) {
        *result = 0;
        return strto_end_check(nptr, nptr, endptr, EINVAL);
    }
    char *ep;
    int err = conv(nptr, &ep, base, result);
    return strto_end_check(nptr, ep, endptr, err);
}

// Signed conversion clamped to 32 bits, as a 32-bit long conversion behaves.
int strto_int32(const char *nptr, char **ep, int base, int32_t *result)
{
    errno = 0;
    long long ll = strtoll(nptr, ep, base);
    if (ll > INT32_MAX) {
        *result = INT32_MAX;
        return ERANGE;
    }
    if (ll < INT32_MIN) {
        *result = INT32_MIN;
        return ERANGE;
    }
    *result = static_cast<int32_t>(ll);
    return errno;
}

} // namespace

int zyva_strtoint(const char *nptr, const char **endptr, int base, int32_t *result)
{
    return strto_checked(nptr, endptr, base, result, strto_int32);
}

int zyva_strtolong(const char *nptr, const char **endptr, int base, int32_t *result)
{
    return strto_checked(nptr, endptr, base, result, strto_int32);
}

int zyva_strtouint(const char *nptr, const char **endptr, int base, uint32_t *result)
{
    return strto_checked(nptr, endptr, base, result,
                         [](const char *p, char **ep, int b, uint32_t *res) {
        errno = 0;
        unsigned long long u = strtoull(p, ep, b);
        if (errno == ERANGE) {
            *res = UINT32_MAX;
            return ERANGE;
        }
        // Read as signed so that small negative numbers wrap like a cast.
        long long s = static_cast<long long>(u);
        if (s < INT32_MIN || s > static_cast<long long>(UINT32_MAX)) {
            *res = UINT32_MAX;
            return ERANGE;
        }
        *res = static_cast<uint32_t>(u);
        return errno;
    });
}

int zyva_strtoul(const char *nptr, const char **endptr, int base, uint32_t *result)
{
    return strto_checked(nptr, endptr, base, result,
                         [](const char *p, char **ep, int b, uint32_t *res) {
        // A 32-bit unsigned conversion negates the magnitude in 32 bits, and
        // overflows when the magnitude itself exceeds 32 bits.
        const char *q = p;
        while (isspace(static_cast<unsigned char>(*q))) {
            q++;
        }
        bool negative = *q == '-';

        errno = 0;
        unsigned long long u = strtoull(p, ep, b);
        unsigned long long magnitude = negative ? 0 - u : u;
        if (errno == ERANGE || magnitude > UINT32_MAX) {
            *res = UINT32_MAX;
            return ERANGE;
        }
        *res = static_cast<uint32_t>(u);
        return errno;
    });
}

int zyva_strtoi64(const char *nptr, const char **endptr, int base, int64_t *result)
{
    return strto_checked(nptr, endptr, base, result,
                         [](const char *p, char **ep, int b, int64_t *res) {
        errno = 0;
        *res = strtoll(p, ep, b);
        return errno;
    });
}

int zyva_strtou64(const char *nptr, const char **endptr, int base, uint64_t *result)
{
    return strto_checked(nptr, endptr, base, result,
                         [](const char *p, char **ep, int b, uint64_t *res) {
        errno = 0;
        *res = strtoull(p, ep, b);
        return errno;
    });
}

int parse_uint(const char *s, uint64_t *value, const char **endptr, int base)
{
    const char *endp = s;
    int r;

    *value = 0;
    if (!s) {
        r = -EINVAL;
        goto out;
    }
    {
        char *ep;
        if (invalid_base(base)) {
            r = -EINVAL;
            goto out;
        }
        errno = 0;
        unsigned long long val = strtoull(s, &ep, base);
        endp = ep;
        if (errno) {
            r = -errno;
            goto out;
        }
        if (endp == s) {
            r = -EINVAL;
            goto out;
        }
        // strtoull() negates a leading minus; a negative number is refused.
        const char *p = s;
        while (isspace(static_cast<unsigned char>(*p))) {
            p++;
        }
        if (*p == '-') {
            r = -ERANGE;
            goto out;
        }
        *value = val;
        r = 0;
    }
out:
    *endptr = endp;
    return r;
}

int parse_uint_full(const char *s, uint64_t *value, int base)
{
    const char *endp;
    int r = parse_uint(s, value, &endp, base);
    if (r < 0) {
        return r;
    }
    if (*endp) {
        *value = 0;
        return -EINVAL;
    }
    return 0;
}

int zyva_parse_fd(const char *param)
{
    int32_t fd;
    if (zyva_strtoint(param, nullptr, 10, &fd) != 0 || fd < 0) {
        return -1;
    }
    return fd;
}

int env_int_in_range(const char *name, int max, int def)
{
    const char *str = getenv(name);
    if (!str) {
        return def;
    }
    const char *end;
    int32_t value;
    int r = zyva_strtoint(str, &end, 10, &value);
    if (r == -EINVAL) {
        return def;
    }
    if (r == -ERANGE || value < 0 || value > max) {
        warn_report("%s not in [0, %d]", name, max);
        return def;
    }
    return value;
}

// ---------------------------------------------------------------------------
// Sizes

namespace {

struct SizeSuffix {
    char letter;
    int power;
};

constexpr SizeSuffix size_suffixes[] = {
    {'B', 0}, {'K', 1}, {'M', 2}, {'G', 3}, {'T', 4}, {'P', 5}, {'E', 6},
};

// unit to the power of the suffix c, or 0 when c is no suffix.
uint64_t suffix_mul(char c, uint64_t unit)
{
    char upper = g_ascii_toupper(c);
    for (const SizeSuffix &s : size_suffixes) {
        if (s.letter == upper) {
            uint64_t mul = 1;
            for (int i = 0; i < s.power; i++) {
                mul *= unit;
            }
            return mul;
        }
    }
    return 0;
}

int zyva_strtosz_helper(const char *nptr, const char **end, char default_suffix,
                        uint64_t unit, uint64_t *result)
{
    char *ep;
    const char *endptr;
    int retval;

    errno = 0;
    double val = strtod(nptr, &ep);
    endptr = ep;
    if (std::isnan(val) || endptr == nptr || errno != 0) {
        retval = -EINVAL;
        goto out;
    }
    {
        double integral;
        double fraction = modf(val, &integral);
        uint64_t mul = suffix_mul(*endptr, unit);
        if (mul) {
            endptr++;
        } else {
            mul = suffix_mul(default_suffix, unit);
            g_assert(mul);
        }
        if (mul == 1 && fraction != 0) {
            retval = -EINVAL;
            goto out;
        }
        double bytes = val * static_cast<double>(mul);
        if (bytes >= 0x1p64 || val < 0) {
            retval = -ERANGE;
            goto out;
        }
        *result = static_cast<uint64_t>(bytes);
        retval = 0;
    }
out:
    // Checked last: text left over is -EINVAL even after a range error.
    if (end) {
        *end = endptr;
    } else if (*endptr) {
        retval = -EINVAL;
    }
    return retval;
}

} // namespace

int zyva_strtosz(const char *nptr, const char **end, uint64_t *result)
{
    return zyva_strtosz_helper(nptr, end, 'B', 1024, result);
}

int zyva_strtosz_MiB(const char *nptr, const char **end, uint64_t *result)
{
    return zyva_strtosz_helper(nptr, end, 'M', 1024, result);
}

int zyva_strtosz_metric(const char *nptr, const char **end, uint64_t *result)
{
    return zyva_strtosz_helper(nptr, end, 'B', 1000, result);
}

char *size_to_str(uint64_t val)
{
    static const char *const suffixes[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
    int e;

    // Dividing by 1000/1024 moves to the next unit once the number printed
    // would reach 1000, so it always stays below 1000.
    frexp(static_cast<double>(val) / (1000.0 / 1024.0), &e);
    int i = (e - 1) / 10;
    g_assert(i >= 0 && static_cast<size_t>(i) < ARRAY_SIZE(suffixes));
    uint64_t div = UINT64_C(1) << (i * 10);
    return g_strdup_printf("%0.3g %sB", static_cast<double>(val) / static_cast<double>(div),
                           suffixes[i]);
}

// ---------------------------------------------------------------------------
// Miscellaneous

int64_t mktime_utc(const struct tm *tm)
{
    // Days from 1970-01-01 by counting the year from March, so that the leap
    // day comes last.  In 64 bits throughout, as the fields may be large.
    int64_t y = static_cast<int64_t>(tm->tm_year) + 1900;
    int64_t m = static_cast<int64_t>(tm->tm_mon) + 1;
    if (m < 3) {
        m += 12;
        y--;
    }
    int64_t days = tm->tm_mday + (153 * m - 457) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 719469;
    return 86400 * days + 3600 * static_cast<int64_t>(tm->tm_hour) +
           60 * static_cast<int64_t>(tm->tm_min) + tm->tm_sec;
}

int uleb128_encode_small(uint8_t *out, uint32_t n)
{
    g_assert(n <= 0x3fff);
    if (n < 0x80) {
        out[0] = n;
        return 1;
    }
    out[0] = (n & 0x7f) | 0x80;
    out[1] = n >> 7;
    return 2;
}

int uleb128_decode_small(const uint8_t *in, uint32_t *n)
{
    if (!(in[0] & 0x80)) {
        *n = in[0];
        return 1;
    }
    if (in[1] & 0x80) {
        // More than two bytes: not a small number.
        return -1;
    }
    *n = (static_cast<uint32_t>(in[1]) << 7) | (in[0] & 0x7f);
    return 2;
}

int zyva_sync_file_data(int fd)
{
    return fdatasync(fd);
}
