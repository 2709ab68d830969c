// The zcow2 fixture writer (see zcow2-fixture.h).
#include "util/osdep.h"

#include "zcow2-fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "block/crypto.h"
#include "crypto/block.h"
#include "util/error.h"
#include "zapi-gen/zapi-types-crypto.h"
#include "zobject/zdict.h"

namespace {

// Most significant byte first, as the image format stores its numbers. The vector isn't grown, so
// the caller must have sized it to at least off + 8.
void put_be64(std::vector<uint8_t> &b, size_t off, uint64_t v)
{
    for (int i = 0; i < 8; i++) {
        b[off + size_t(i)] = uint8_t(v >> (56 - 8 * i));
    }
}
void put_be32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        b[off + size_t(i)] = uint8_t(v >> (24 - 8 * i));
    }
}

// Entries are 1 << order bits wide. From order 3 up they fill whole big-endian bytes: at order 4,
// index 3 lands in bytes 6 and 7.
void put_refcount(std::vector<uint8_t> &block, int order, uint64_t index, uint64_t value)
{
    int bits = 1 << order;
    if (bits >= 8) {
        int bytes = bits / 8;
        for (int i = 0; i < bytes; i++) {
            block[index * uint64_t(bytes) + uint64_t(i)] = uint8_t(value >> (8 * (bytes - 1 - i)));
        }
        return;
    }
    // Narrower entries share a byte, lowest bits first. At order 1 there are four per byte, so
    // index 5 is byte 1, shift 2, and a value of 1 sets 0x04. The mask keeps the neighbouring
    // entries, and value must fit the width.
    uint64_t per_byte = 8 / uint64_t(bits);
    uint8_t &byte = block[index / per_byte];
    int shift = int((index % per_byte) * uint64_t(bits));
    byte = uint8_t((byte & ~(((1 << bits) - 1) << shift)) | (value << shift));
}

// Appends one header extension at pos and moves pos past it, so calls must come in the order the
// extensions are to appear.
void add_ext(std::vector<uint8_t> &hdr, size_t &pos, uint32_t magic, const void *data, size_t len)
{
    put_be32(hdr, pos, magic);
    put_be32(hdr, pos + 4, uint32_t(len));
    // The end marker passes a null pointer with length 0, which memcpy must not be given.
    if (len) {
        memcpy(hdr.data() + pos + 8, data, len);
    }
    // The length field holds the unpadded len, while pos advances to a multiple of 8 after the
    // 8-byte head: len 5 moves it by 16. The padding stays zero because hdr starts zeroed.
    pos += 8 + ((len + 7) & ~size_t(7));
}

// A LUKS header made by the crypto layer into memory.
ssize_t luks_init(ZCryptoBlock *, size_t headerlen, void *opaque, Error **)
{
    // Sizes the buffer that luks_write then fills; both get the same vector through opaque.
    static_cast<std::vector<uint8_t> *>(opaque)->assign(headerlen, 0);
    return 0;
}

ssize_t luks_write(ZCryptoBlock *, size_t offset, const uint8_t *buf, size_t buflen, void *opaque,
                   Error **errp)
{
    auto *hdr = static_cast<std::vector<uint8_t> *>(opaque);
    // Testing offset first keeps the subtraction from wrapping below zero.
    if (offset > hdr->size() || buflen > hdr->size() - offset) {
        error_set_generic(errp, "write beyond the LUKS header");
        return -1;
    }
    memcpy(hdr->data() + offset, buf, buflen);
    return ssize_t(buflen);
}

// "" or the error's text.
std::string make_luks_header(const std::string &options, std::vector<uint8_t> *hdr)
{
    ZDict *dict = zdict_new();
    gchar **pairs = g_strsplit(options.c_str(), ",", -1);
    for (gchar **p = pairs; *p; p++) {
        const char *eq = strchr(*p, '=');
        // Splits at the first '=', so a value may contain further ones but no comma. An item
        // without '=' is dropped.
        if (eq) {
            zdict_put_str(dict, std::string(*p, size_t(eq - *p)).c_str(), eq + 1);
        }
    }
    g_strfreev(pairs);
    Error *err = nullptr;
    CryptoBlockCreateOptions *opts =
        block_crypto_create_opts_init(CRYPTO_BLOCK_FORMAT_LUKS, dict, &err);
    zobject_unref(dict);
    // When the options were rejected, creation is skipped and err already holds the reason. The
    // block itself isn't needed afterwards, since the callbacks have put its bytes in hdr.
    ZCryptoBlock *block =
        opts ? zcrypto_block_create(opts, "encrypt.", luks_init, luks_write, hdr, &err) : nullptr;
    zcrypto_block_free(block);
    zapi_free_CryptoBlockCreateOptions(opts);
    std::string text = err ? error_get_message(err) : "";
    error_free(err);
    return text;
}

} // namespace

// Builds the whole image in memory and opens the path last, so the earlier error returns leave the
// disk untouched.
std::string zcow2_fixture_write(const std::string &path, const Zcow2Fixture &f)
{
    const uint64_t cs = uint64_t(1) << f.cluster_bits;
    const uint64_t l2_entries = cs / 8;
    // One L2 table maps cs * l2_entries bytes. With 64 KiB clusters that is 8192 * 64 KiB = 512
    // MiB, so the default 64 MiB image needs one L1 entry.
    const uint64_t l1_size = (f.size + cs * l2_entries - 1) / (cs * l2_entries);
    // A size of 0 gives no L1 entries but still reserves a cluster, so the table offset in the
    // header lies inside the file.
    const uint64_t l1_clusters = std::max<uint64_t>(1, (l1_size * 8 + cs - 1) / cs);
    uint64_t clusters = ZCOW2_FIXTURE_L1_CLUSTER + l1_clusters;
    const uint64_t l2_cluster = clusters;
    if (f.l2_points_at_l1) {
        clusters++;
    }
    std::vector<uint8_t> luks;
    const uint64_t luks_cluster = clusters;
    if (f.luks) {
        std::string err = make_luks_header(f.luks_options, &luks);
        if (!err.empty()) {
            return err;
        }
        clusters += (luks.size() + cs - 1) / cs;
    }
    // Only one refcount block is written, so it must hold an entry for every cluster: 65536 * 8 /
    // 16 = 32768 at the defaults.
    if (clusters > cs * 8 / (uint64_t(1) << f.refcount_order)) {
        return "fixture too large for one refcount block";
    }
    std::vector<uint8_t> file(clusters * cs);
    std::vector<uint8_t> hdr(cs);

    size_t header_length = f.version == 2 ? 72 : 104 + f.unknown_header_fields.size();
    put_be32(hdr, 0, ('Z' << 24) | ('F' << 16) | ('I' << 8) | 0xFB);
    put_be32(hdr, 4, uint32_t(f.version));
    put_be32(hdr, 20, uint32_t(f.cluster_bits));
    put_be64(hdr, 24, f.size);
    if (!luks.empty()) {
        put_be32(hdr, 32, 2);
    }
    put_be32(hdr, 36, uint32_t(l1_size));
    put_be64(hdr, 40, ZCOW2_FIXTURE_L1_CLUSTER * cs);
    put_be64(hdr, 48, ZCOW2_FIXTURE_REFTABLE_CLUSTER * cs);
    put_be32(hdr, 56, 1);
    if (f.version >= 3) {
        put_be64(hdr, 72, f.incompatible_features);
        put_be64(hdr, 80, f.compatible_features);
        put_be64(hdr, 88, f.autoclear_features);
        put_be32(hdr, 96, uint32_t(f.refcount_order));
        put_be32(hdr, 100, uint32_t(header_length));
        if (!f.unknown_header_fields.empty()) {
            memcpy(hdr.data() + 104, f.unknown_header_fields.data(),
                   f.unknown_header_fields.size());
        }
    }
    size_t pos = header_length;
    if (!f.backing_fmt.empty()) {
        add_ext(hdr, pos, 0xE2792ACA, f.backing_fmt.data(), f.backing_fmt.size());
    }
    // The extension's payload is the LUKS header's byte offset and its exact length, not rounded
    // up to clusters.
    if (!luks.empty()) {
        std::vector<uint8_t> ptr(16);
        put_be64(ptr, 0, luks_cluster * cs);
        put_be64(ptr, 8, luks.size());
        add_ext(hdr, pos, 0x0537BE77, ptr.data(), ptr.size());
    }
    if (f.version >= 3 && f.feature_table) {
        uint8_t table[144] = {};
        const char *names[] = {"dirty bit", "corrupt bit", "lazy refcounts"};
        const uint8_t types[] = {0, 0, 1};
        const uint8_t bits[] = {0, 1, 0};
        // Each 48-byte entry is a type, a bit number and a name padded with zeros to 46 bytes.
        for (int i = 0; i < 3; i++) {
            table[48 * i] = types[i];
            table[48 * i + 1] = bits[i];
            memcpy(table + 48 * i + 2, names[i], strlen(names[i]));
        }
        add_ext(hdr, pos, 0x6803F857, table, sizeof(table));
    }
    for (const Zcow2FixtureExtension &e : f.extensions) {
        add_ext(hdr, pos, e.magic, e.data.data(), e.data.size());
    }
    // A zero magic with zero length ends the list. The backing file name follows directly, so pos
    // is now its offset.
    add_ext(hdr, pos, 0, nullptr, 0);
    if (!f.backing_file.empty()) {
        if (pos + f.backing_file.size() > cs) {
            return "backing file name does not fit";
        }
        memcpy(hdr.data() + pos, f.backing_file.data(), f.backing_file.size());
        put_be64(hdr, 8, pos);
        put_be32(hdr, 16, uint32_t(f.backing_file.size()));
    }
    memcpy(file.data(), hdr.data(), cs);

    // Refcount table entry 0 names the block; the block counts every cluster.
    put_be64(file, ZCOW2_FIXTURE_REFTABLE_CLUSTER * cs, ZCOW2_FIXTURE_REFBLOCK_CLUSTER * cs);
    std::vector<uint8_t> block(cs);
    for (uint64_t c = 0; c < clusters; c++) {
        put_refcount(block, f.refcount_order, c, 1);
    }
    memcpy(file.data() + ZCOW2_FIXTURE_REFBLOCK_CLUSTER * cs, block.data(), cs);

    std::copy(luks.begin(), luks.end(), file.begin() + ptrdiff_t(luks_cluster * cs));

    // L1 entry 0 leads to the L2 table, whose entry 0 leads back to the L1 cluster. At the
    // defaults without LUKS these are offsets 0x40000 and 0x30000, both with bit 63 set.
    if (f.l2_points_at_l1) {
        put_be64(file, ZCOW2_FIXTURE_L1_CLUSTER * cs, (l2_cluster * cs) | (1ULL << 63));
        put_be64(file, l2_cluster * cs, (ZCOW2_FIXTURE_L1_CLUSTER * cs) | (1ULL << 63));
    }

    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return std::string("Could not create '") + path + "': " + strerror(errno);
    }
    // A short write counts as failure too, and the partial file stays behind.
    bool ok = write(fd, file.data(), file.size()) == ssize_t(file.size());
    close(fd);
    return ok ? "" : "Could not write '" + path + "'";
}

// Without O_CREAT a missing file is a failure, and without O_TRUNC the bytes outside the range are
// kept.
bool zcow2_fixture_patch(const std::string &path, uint64_t offset, const void *data, size_t len)
{
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) {
        return false;
    }
    bool ok = pwrite(fd, data, len, off_t(offset)) == ssize_t(len);
    close(fd);
    return ok;
}

bool zcow2_fixture_patch_be32(const std::string &path, uint64_t offset, uint32_t value)
{
    uint8_t b[4];
    for (int i = 0; i < 4; i++) {
        b[i] = uint8_t(value >> (24 - 8 * i));
    }
    return zcow2_fixture_patch(path, offset, b, 4);
}

bool zcow2_fixture_patch_be64(const std::string &path, uint64_t offset, uint64_t value)
{
    uint8_t b[8];
    for (int i = 0; i < 8; i++) {
        b[i] = uint8_t(value >> (56 - 8 * i));
    }
    return zcow2_fixture_patch(path, offset, b, 8);
}

// A file that can't be opened gives an empty vector, just as an empty file does.
std::vector<uint8_t> zcow2_fixture_read(const std::string &path)
{
    std::vector<uint8_t> out;
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp) {
        return out;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    fclose(fp);
    return out;
}
