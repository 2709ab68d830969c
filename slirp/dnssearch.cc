// The DHCP domain-search option: the search names as DNS labels, each
// name ending in a pointer to the longest label-aligned tail it shares
// with a name given earlier, split into options of at most 255 bytes.
#include "util/osdep.h"

#include <algorithm>
#include <vector>

#include "slirp-internal.h"
#include "util/error-report.h"

namespace {

constexpr int OPT_DOMAIN_SEARCH = 119;
constexpr int MAX_OPT_LEN = 255;
constexpr int MAX_LABEL_LEN = 63;
// The largest offset a two-byte pointer can name.
constexpr int MAX_POINTER_OFFSET = 0x3FFE;
// A shared tail shorter than a pointer is not worth one.
constexpr int MIN_SHARED = 3;

struct DomainEntry {
    std::vector<uint8_t> labels;
    int given;
    DomainEntry *ref;
    int shared;
};

// Labels with the ending zero; empty when the name does not parse.
std::vector<uint8_t> dnssearch_labels(const char *name)
{
    std::vector<uint8_t> out;
    size_t len = strlen(name);
    if (len && name[len - 1] == '.') {
        len--;
    }
    if (len == 0) {
        return {};
    }
    size_t start = 0;
    while (start <= len) {
        size_t end = start;
        while (end < len && name[end] != '.') {
            end++;
        }
        size_t part = end - start;
        if (part == 0 || part > size_t(MAX_LABEL_LEN)) {
            return {};
        }
        out.push_back(uint8_t(part));
        out.insert(out.end(), name + start, name + end);
        start = end + 1;
    }
    out.push_back(0);
    return out;
}

// Read backwards: at the last position from the end where they differ the
// smaller byte first; a tail of the other comes first.
bool labels_before(const DomainEntry *a, const DomainEntry *b)
{
    size_t la = a->labels.size(), lb = b->labels.size();
    for (size_t i = 1; i <= la && i <= lb; i++) {
        uint8_t ca = a->labels[la - i], cb = b->labels[lb - i];
        if (ca != cb) {
            return ca < cb;
        }
    }
    return la < lb;
}

// Trailing bytes a shares with b, cut to a label boundary of a.
int common_label(const DomainEntry *a, const DomainEntry *b)
{
    size_t la = a->labels.size(), lb = b->labels.size();
    size_t n = 0;
    while (n < la && n < lb && a->labels[la - 1 - n] == b->labels[lb - 1 - n]) {
        n++;
    }
    size_t want = la - n;
    size_t pos = 0;
    while (pos < want) {
        pos += size_t(a->labels[pos]) + 1;
    }
    int shared = int(la - pos);
    return shared < MIN_SHARED ? 0 : shared;
}

void dnssearch_xrefs(std::vector<DomainEntry *> &sorted, const std::vector<int> &common, int lo,
                     int hi, int depth)
{
    DomainEntry *ref = sorted[lo];
    for (int k = lo + 1; k <= hi; k++) {
        if (sorted[k]->given < ref->given) {
            ref = sorted[k];
        }
    }
    int i = lo;
    while (i < hi) {
        if (common[i] <= depth) {
            i++;
            continue;
        }
        int j = i;
        int least = common[i];
        while (j < hi && common[j] > depth) {
            least = std::min(least, common[j]);
            j++;
        }
        dnssearch_xrefs(sorted, common, i, j, least);
        i = j;
    }
    if (depth > 0) {
        for (int k = lo; k <= hi; k++) {
            if (sorted[k] != ref && !sorted[k]->ref) {
                sorted[k]->ref = ref;
                sorted[k]->shared = depth;
            }
        }
    }
}

} // namespace

int dnssearch_encode(Slirp *s, const char **names)
{
    int count = 0;
    while (names[count]) {
        count++;
    }
    if (count == 0) {
        return -2;
    }
    std::vector<DomainEntry> entries(count);
    std::vector<DomainEntry *> valid;
    for (int i = 0; i < count; i++) {
        entries[i] = {dnssearch_labels(names[i]), i, nullptr, 0};
        if (entries[i].labels.empty()) {
            warn_report("failed to parse domain name '%s'", names[i]);
            continue;
        }
        valid.push_back(&entries[i]);
    }
    if (valid.empty()) {
        return -1;
    }

    std::vector<DomainEntry *> sorted = valid;
    std::stable_sort(sorted.begin(), sorted.end(), labels_before);
    std::vector<int> common(sorted.size(), 0);
    for (size_t i = 0; i + 1 < sorted.size(); i++) {
        common[i] = common_label(sorted[i], sorted[i + 1]);
    }
    dnssearch_xrefs(sorted, common, 0, int(sorted.size()) - 1, 0);

    // Names in their given order; a name with a reference ends in a
    // pointer into the earlier name's bytes.
    std::vector<uint8_t> out;
    std::vector<int> pos(count, -1);
    for (DomainEntry *e : valid) {
        pos[e->given] = int(out.size());
        int keep = int(e->labels.size());
        int target = -1;
        if (e->ref) {
            target = pos[e->ref->given] + int(e->ref->labels.size()) - e->shared;
            if (target > MAX_POINTER_OFFSET) {
                target = -1;
            } else {
                keep -= e->shared;
            }
        }
        out.insert(out.end(), e->labels.begin(), e->labels.begin() + keep);
        if (target >= 0) {
            out.push_back(uint8_t(0xC0 | (target >> 8)));
            out.push_back(uint8_t(target & 0xFF));
        }
    }

    size_t pieces = (out.size() + MAX_OPT_LEN - 1) / MAX_OPT_LEN;
    s->vdnssearch_len = out.size() + 2 * pieces;
    s->vdnssearch = static_cast<uint8_t *>(g_malloc(s->vdnssearch_len));
    uint8_t *q = s->vdnssearch;
    for (size_t off = 0; off < out.size(); off += MAX_OPT_LEN) {
        size_t n = std::min(out.size() - off, size_t(MAX_OPT_LEN));
        *q++ = OPT_DOMAIN_SEARCH;
        *q++ = uint8_t(n);
        memcpy(q, out.data() + off, n);
        q += n;
    }
    return 0;
}
