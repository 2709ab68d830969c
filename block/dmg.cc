// The "dmg" format (read-only): UDIF images whose data fork holds raw,
// zero, zlib and bzip2 chunks, described by block tables in a resource fork
// or, base64-encoded, in an XML property list, found through the trailer
// near the file's end.  One decoded chunk is cached.
#include "util/osdep.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "block/block-int.h"
#include "block/image-format.h"
#include "util/coroutine-lock.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/oslib.h"

namespace {

// Only these four chunk types are kept; entries of another type are dropped while the tables are
// read, so sectors covered by such an entry belong to no chunk and reading them fails with -EIO.
constexpr uint32_t CHUNK_RAW = 1;
constexpr uint32_t CHUNK_ZERO = 2;
constexpr uint32_t CHUNK_ZLIB = 0x80000005;
constexpr uint32_t CHUNK_BZIP2 = 0x80000006;
// 131072 sectors of 512 bytes are 64 MiB, the same bound as MAX_CHUNK_BYTES, so the decoded and
// the stored size of a compressed chunk both fit the int and unsigned casts in dmg_read_chunk.
constexpr uint64_t MAX_SECTORS_PER_CHUNK = 131072;
constexpr uint64_t MAX_CHUNK_BYTES = 64 * 1024 * 1024;
constexpr uint64_t MAX_XML_BYTES = 16 * 1024 * 1024;
constexpr uint32_t MISH = 0x6D697368;

// The bzip2 routine, installed at start-up.
int (*dmg_uncompress_bz2)(char *next_in, unsigned int avail_in, char *next_out,
                          unsigned int avail_out);

// The five arrays run in parallel, one slot per chunk, and are filled during open. Reads then
// change only current_chunk, the two buffers and zstream, which is why they hold the lock.
struct DmgState {
    CoMutex lock;
    uint32_t n_chunks;
    uint32_t *types;
    uint64_t *offsets;
    uint64_t *lengths;
    uint64_t *sectors;
    uint64_t *sectorcounts;
    // Index of the chunk that uncompressed_chunk holds; n_chunks means none, as is_sector_in_chunk
    // rejects that index.
    uint32_t current_chunk;
    uint8_t *compressed_chunk;
    uint8_t *uncompressed_chunk;
    uint64_t uncompressed_size;
    z_stream zstream;
    // Set once inflateInit has succeeded, so that dmg_free ends only a stream that was begun.
    bool zstream_ready;
};

DmgState *state_of(BlockNode *bs)
{
    return static_cast<DmgState *>(bs->opaque);
}

// Lives only during open: the data fork offset is added to chunk offsets, and the two maxima grow
// as blocks are parsed and then size the chunk buffers.
struct DmgHeaderState {
    uint64_t data_fork_offset;
    uint32_t max_compressed_size;
    uint32_t max_sectors_per_chunk;
};

// Judges by name alone. The suffix match is case-sensitive and needs something before it: "a.dmg"
// scores 2, while ".dmg" and "a.DMG" score 0.
int dmg_probe(const uint8_t *buf, int buf_size, const char *filename)
{
    (void)buf;
    (void)buf_size;
    if (!filename) {
        return 0;
    }
    size_t len = strlen(filename);
    return len > 4 && !strcmp(filename + len - 4, ".dmg") ? 2 : 0;
}

// On failure the negative errno comes back and *v is left unset, so callers must test the result
// before using the value.
int read_be64(BlockChild *file, int64_t offset, uint64_t *v)
{
    uint8_t b[8];
    int ret = bdrv_pread(file, offset, b, 8);
    if (ret < 0) {
        return ret;
    }
    *v = img_be64(b);
    return 0;
}

int read_be32(BlockChild *file, int64_t offset, uint32_t *v)
{
    uint8_t b[4];
    int ret = bdrv_pread(file, offset, b, 4);
    if (ret < 0) {
        return ret;
    }
    *v = img_be32(b);
    return 0;
}

// Returns the file offset of the first "koly" in a window near the end, or a negative errno with
// errp set. For a 2000-byte file the window is bytes 977 to 1491, and the last position tested is
// 1488, exactly 512 bytes before the end.
int64_t dmg_find_koly_offset(BlockChild *file, Error **errp)
{
    int64_t length = bdrv_getlength(file->bs);
    if (length < 0) {
        error_set_errno(errp, int(-length), "Failed to get file size while reading UDIF trailer");
        return length;
    }
    if (length < 512) {
        error_set_generic(errp, "dmg file must be at least 512 bytes long");
        return -EINVAL;
    }
    // A file of 1023 bytes or fewer is searched from its start, and n keeps the read within files
    // shorter than 515 bytes.
    int64_t offset = length > 1023 ? length - 1023 : 0;
    int n = int(std::min<int64_t>(length, 515));
    char buffer[515];
    int ret = bdrv_pread(file, offset, buffer, n);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Failed while reading UDIF trailer");
        return ret;
    }
    for (int i = 0; i + 4 <= n; i++) {
        if (!memcmp(buffer + i, "koly", 4)) {
            return offset + i;
        }
    }
    error_set_generic(errp, "Could not locate UDIF trailer in dmg file");
    return -EINVAL;
}

// Appends the chunks of one block table to the arrays. Data that is too short or lacks the
// signature returns 0 rather than an error, because both callers pass in whatever resources they
// come across.
int dmg_read_mish_block(DmgState *s, DmgHeaderState *ds, const uint8_t *buffer, uint32_t count)
{
    if (count < 244 || img_be32(buffer) != MISH) {
        return 0;
    }
    // Sector numbers in the entries are relative to this block's start sector, and data offsets to
    // the data fork plus the block's own offset; both are made absolute before they are stored.
    uint64_t start_sector = img_be64(buffer + 8);
    uint64_t base = ds->data_fork_offset + img_be64(buffer + 24);
    // Entries of 40 bytes follow a 204-byte header, so the 244-byte minimum guarantees at least
    // one: a count of 284 gives (284 - 204) / 40 = 2. A partial entry at the end is ignored.
    uint32_t entries = (count - 204) / 40;
    uint32_t old = s->n_chunks;
    uint32_t total = old + entries;
    s->types = g_renew(uint32_t, s->types, total);
    s->offsets = g_renew(uint64_t, s->offsets, total);
    s->lengths = g_renew(uint64_t, s->lengths, total);
    s->sectors = g_renew(uint64_t, s->sectors, total);
    s->sectorcounts = g_renew(uint64_t, s->sectorcounts, total);
    // i moves on only past accepted entries, so skipped ones leave no gap; the arrays may end up
    // with more room than n_chunks counts. An error return leaves n_chunks at its old value.
    uint32_t i = old;
    for (uint32_t k = 0; k < entries; k++) {
        const uint8_t *e = buffer + 204 + 40 * k;
        uint32_t type = img_be32(e);
        // Bzip2 chunks count as known only while a routine for them is installed.
        if (type != CHUNK_RAW && type != CHUNK_ZERO && type != CHUNK_ZLIB &&
            !(type == CHUNK_BZIP2 && dmg_uncompress_bz2)) {
            continue;
        }
        s->types[i] = type;
        s->sectors[i] = img_be64(e + 8) + start_sector;
        s->sectorcounts[i] = img_be64(e + 16);
        // Zero chunks may be of any size since they are never decoded into the buffer; for the
        // others the count bounds the work and memory of a single chunk.
        if (type != CHUNK_ZERO && s->sectorcounts[i] > MAX_SECTORS_PER_CHUNK) {
            error_report("sector count %llu for chunk %u is larger than max (%u)",
                         (unsigned long long)s->sectorcounts[i], i,
                         unsigned(MAX_SECTORS_PER_CHUNK));
            return -EINVAL;
        }
        s->offsets[i] = img_be64(e + 24) + base;
        s->lengths[i] = img_be64(e + 32);
        if (s->lengths[i] > MAX_CHUNK_BYTES) {
            error_report("length %llu for chunk %u is larger than max (%u)",
                         (unsigned long long)s->lengths[i], i, unsigned(MAX_CHUNK_BYTES));
            return -EINVAL;
        }
        // The buffers are shared by all chunks, so they must fit the largest. Compressed chunks
        // need room for their input and for their full sector count.
        if (type == CHUNK_ZLIB || type == CHUNK_BZIP2) {
            ds->max_compressed_size = std::max(ds->max_compressed_size, uint32_t(s->lengths[i]));
            ds->max_sectors_per_chunk =
                std::max(ds->max_sectors_per_chunk, uint32_t(s->sectorcounts[i]));
        } else if (type == CHUNK_RAW) {
            // A raw chunk is read straight into the output buffer, so its stored length counts
            // here, not its sector count: 1000 bytes round up to 2 sectors, or 1024 bytes of
            // buffer.
            ds->max_sectors_per_chunk = std::max(
                ds->max_sectors_per_chunk, uint32_t(DIV_ROUND_UP(s->lengths[i], uint64_t(512))));
        }
        i++;
    }
    s->n_chunks = i;
    return 0;
}

// The fork starts with the offset of its data area, relative to the fork, and has that area's
// length 8 bytes in. The area is a run of resources, each a 32-bit big-endian length followed by
// that many bytes, and each is offered to dmg_read_mish_block.
int dmg_read_resource_fork(BlockChild *file, DmgState *s, DmgHeaderState *ds, uint64_t info_begin,
                           uint64_t info_length)
{
    uint32_t rsrc_data_offset;
    uint32_t rsrc_data_length;
    int ret = read_be32(file, int64_t(info_begin), &rsrc_data_offset);
    if (ret < 0) {
        return ret;
    }
    if (rsrc_data_offset > info_length) {
        return -EINVAL;
    }
    ret = read_be32(file, int64_t(info_begin + 8), &rsrc_data_length);
    if (ret < 0) {
        return ret;
    }
    // The sum is taken in 64 bits, as two large 32-bit values could wrap and slip under
    // info_length.
    if (rsrc_data_length == 0 || uint64_t(rsrc_data_offset) + rsrc_data_length > info_length) {
        return -EINVAL;
    }
    uint64_t offset = info_begin + rsrc_data_offset;
    uint64_t end = offset + rsrc_data_length;
    std::vector<uint8_t> buffer;
    while (offset < end) {
        uint32_t count;
        ret = read_be32(file, int64_t(offset), &count);
        if (ret < 0) {
            return ret;
        }
        // A zero length is refused along with one that exceeds what is left of the data area.
        if (count == 0 || count > end - offset) {
            return -EINVAL;
        }
        offset += 4;
        buffer.resize(count);
        ret = bdrv_pread(file, int64_t(offset), buffer.data(), int(count));
        if (ret < 0) {
            return ret;
        }
        ret = dmg_read_mish_block(s, ds, buffer.data(), count);
        if (ret < 0) {
            return ret;
        }
        offset += count;
    }
    return 0;
}

// Does no real XML parsing: it decodes the text between each pair of data tags and leaves it to
// dmg_read_mish_block to ignore what is not a block table. An opening tag without its closing one
// fails the open.
int dmg_read_plist_xml(BlockChild *file, DmgState *s, DmgHeaderState *ds, uint64_t info_begin,
                       uint64_t info_length)
{
    // The cap bounds the allocation for a length taken from the image, and keeps it within the int
    // passed to bdrv_pread.
    if (!info_length || info_length > MAX_XML_BYTES) {
        return -EINVAL;
    }
    std::string buffer(info_length, '\0');
    int ret = bdrv_pread(file, int64_t(info_begin), buffer.data(), int(info_length));
    if (ret != int(info_length)) {
        return -EINVAL;
    }
    size_t pos = 0;
    while ((pos = buffer.find("<data>", pos)) != std::string::npos) {
        pos += 6;
        size_t close = buffer.find("</data>", pos);
        if (close == std::string::npos) {
            return -EINVAL;
        }
        std::string text = buffer.substr(pos, close - pos);
        gsize len = 0;
        guchar *mish = g_base64_decode(text.c_str(), &len);
        ret = dmg_read_mish_block(s, ds, mish, uint32_t(std::min<gsize>(len, UINT32_MAX)));
        g_free(mish);
        if (ret < 0) {
            return ret;
        }
        pos = close + 7;
    }
    return 0;
}

// Serves both a failed open and close. Pointers and the chunk count are cleared as well, so the
// state describes an image without chunks afterwards.
void dmg_free(DmgState *s)
{
    g_free(s->types);
    g_free(s->offsets);
    g_free(s->lengths);
    g_free(s->sectors);
    g_free(s->sectorcounts);
    zyva_vfree(s->compressed_chunk);
    zyva_vfree(s->uncompressed_chunk);
    s->types = nullptr;
    s->offsets = s->lengths = s->sectors = s->sectorcounts = nullptr;
    s->compressed_chunk = s->uncompressed_chunk = nullptr;
    s->n_chunks = 0;
    if (s->zstream_ready) {
        inflateEnd(&s->zstream);
        s->zstream_ready = false;
    }
}

int dmg_open(BlockNode *bs, ZDict *options, int flags, Error **errp)
{
    (void)flags;
    DmgState *s = state_of(bs);
    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    if (!bdrv_is_read_only(bs)) {
        error_report("Opening dmg images without an explicit read-only=on option is deprecated. "
                     "Future versions will refuse to open the image instead of automatically "
                     "marking the image read-only.");
        int ret = bdrv_set_read_only(bs, true, errp);
        if (ret < 0) {
            return ret;
        }
    }
    // The maxima start at 1 so that an image with only zero chunks still gets buffers of non-zero
    // size.
    DmgHeaderState ds = {0, 1, 1};
    s->n_chunks = 0;
    int64_t offset = dmg_find_koly_offset(bs->file, errp);
    // Declared ahead of the first goto because C++ forbids a jump past an initialised declaration
    // in the same scope.
    int ret;
    uint64_t rsrc_fork_offset;
    uint64_t rsrc_fork_length;
    uint64_t plist_xml_offset;
    uint64_t plist_xml_length;
    uint64_t sectors;
    if (offset < 0) {
        ret = int(offset);
        goto fail;
    }
    // The header fields are read at fixed offsets from the start of the trailer, not from the
    // start of the file.
    if ((ret = read_be64(bs->file, offset + 0x18, &ds.data_fork_offset)) < 0) {
        goto fail;
    }
    if (ds.data_fork_offset > uint64_t(offset)) {
        ret = -EINVAL;
        goto fail;
    }
    if ((ret = read_be64(bs->file, offset + 0x28, &rsrc_fork_offset)) < 0 ||
        (ret = read_be64(bs->file, offset + 0x30, &rsrc_fork_length)) < 0) {
        goto fail;
    }
    // Both forks must end at or before the trailer. The first test keeps the subtraction from
    // wrapping, and subtracting avoids a sum that could overflow: with the trailer at 10000 and a
    // fork at 9000, a length of 1000 passes and 1001 fails. The offset is checked even when the
    // length is zero.
    if (rsrc_fork_offset >= uint64_t(offset) ||
        rsrc_fork_length > uint64_t(offset) - rsrc_fork_offset) {
        ret = -EINVAL;
        goto fail;
    }
    if ((ret = read_be64(bs->file, offset + 0xD8, &plist_xml_offset)) < 0 ||
        (ret = read_be64(bs->file, offset + 0xE0, &plist_xml_length)) < 0) {
        goto fail;
    }
    if (plist_xml_offset >= uint64_t(offset) ||
        plist_xml_length > uint64_t(offset) - plist_xml_offset) {
        ret = -EINVAL;
        goto fail;
    }
    if ((ret = read_be64(bs->file, offset + 0x1EC, &sectors)) < 0) {
        goto fail;
    }
    // Keeps the disk size in bytes, sectors times 512, within int64_t.
    if (int64_t(sectors) < 0 || sectors > uint64_t(INT64_MAX) / 512) {
        ret = -EINVAL;
        goto fail;
    }
    bs->total_sectors = int64_t(sectors);
    // The resource fork wins when both are present, and the property list is then not read at all.
    // With neither there is no chunk table, and the open fails.
    if (rsrc_fork_length) {
        ret = dmg_read_resource_fork(bs->file, s, &ds, rsrc_fork_offset, rsrc_fork_length);
    } else if (plist_xml_length) {
        ret = dmg_read_plist_xml(bs->file, s, &ds, plist_xml_offset, plist_xml_length);
    } else {
        ret = -EINVAL;
    }
    if (ret < 0) {
        goto fail;
    }
    // Allocated only now, because the maxima are final once the whole table has been parsed.
    s->compressed_chunk =
        static_cast<uint8_t *>(bdrv_try_blockalign(bs->file->bs, ds.max_compressed_size + 1));
    s->uncompressed_size = 512ULL * ds.max_sectors_per_chunk;
    s->uncompressed_chunk =
        static_cast<uint8_t *>(bdrv_try_blockalign(bs->file->bs, s->uncompressed_size));
    if (!s->compressed_chunk || !s->uncompressed_chunk) {
        ret = -ENOMEM;
        goto fail;
    }
    // Zeroed allocator fields make zlib use its default allocator, and inflateInit needs them set
    // before the call.
    memset(&s->zstream, 0, sizeof(s->zstream));
    if (inflateInit(&s->zstream) != Z_OK) {
        ret = -EINVAL;
        goto fail;
    }
    s->zstream_ready = true;
    // Nothing is cached yet; a zero here would claim that the first chunk is already decoded.
    s->current_chunk = s->n_chunks;
    zyva_co_mutex_init(&s->lock);
    return 0;

// Each jump here must have set ret first, since it is what the caller gets.
fail:
    dmg_free(s);
    return ret;
}

bool is_sector_in_chunk(const DmgState *s, uint32_t chunk, uint64_t sector)
{
    return chunk < s->n_chunks && s->sectors[chunk] <= sector &&
           s->sectors[chunk] + s->sectorcounts[chunk] > sector;
}

// Binary search, which relies on the chunks being in ascending sector order. Returns n_chunks when
// the sector falls in a gap or past the last chunk.
uint32_t search_chunk(const DmgState *s, uint64_t sector)
{
    uint32_t low = 0;
    uint32_t high = s->n_chunks;
    while (low < high) {
        uint32_t mid = low + (high - low) / 2;
        if (sector < s->sectors[mid]) {
            high = mid;
        } else if (is_sector_in_chunk(s, mid, sector)) {
            return mid;
        } else {
            low = mid + 1;
        }
    }
    return s->n_chunks;
}

// Makes the chunk that holds the sector current, decoding it unless it already is. Returns 0, or
// -1 on any failure. The caller must hold the lock, as the buffers and zstream are reused.
int dmg_read_chunk(BlockNode *bs, uint64_t sector)
{
    DmgState *s = state_of(bs);
    if (is_sector_in_chunk(s, s->current_chunk, sector)) {
        return 0;
    }
    uint32_t chunk = search_chunk(s, sector);
    if (chunk >= s->n_chunks) {
        return -1;
    }
    // The buffer is about to be overwritten, so the cache is marked empty first; a decode that
    // fails halfway then cannot be taken for a valid chunk later.
    s->current_chunk = s->n_chunks;
    uint64_t out_bytes = 512 * s->sectorcounts[chunk];
    int len = int(s->lengths[chunk]);
    switch (s->types[chunk]) {
    case CHUNK_ZLIB: {
        if (bdrv_pread(bs->file, int64_t(s->offsets[chunk]), s->compressed_chunk, len) != len) {
            return -1;
        }
        s->zstream.next_in = s->compressed_chunk;
        s->zstream.avail_in = uInt(len);
        s->zstream.next_out = s->uncompressed_chunk;
        s->zstream.avail_out = uInt(out_bytes);
        // Reuses the stream set up at open instead of allocating a new one, and zeroes total_out,
        // which the size check below depends on.
        if (inflateReset(&s->zstream) != Z_OK) {
            return -1;
        }
        // Input and output are both complete in memory, so one call must reach the end of the
        // stream. A chunk that decodes to fewer or more bytes than its sector count promises is an
        // error.
        int ret = inflate(&s->zstream, Z_FINISH);
        if (ret != Z_STREAM_END || s->zstream.total_out != out_bytes) {
            return -1;
        }
        break;
    }
    case CHUNK_BZIP2:
        if (!dmg_uncompress_bz2 ||
            bdrv_pread(bs->file, int64_t(s->offsets[chunk]), s->compressed_chunk, len) != len ||
            dmg_uncompress_bz2(reinterpret_cast<char *>(s->compressed_chunk), unsigned(len),
                               reinterpret_cast<char *>(s->uncompressed_chunk),
                               unsigned(out_bytes)) < 0) {
            return -1;
        }
        break;
    case CHUNK_RAW:
        if (bdrv_pread(bs->file, int64_t(s->offsets[chunk]), s->uncompressed_chunk, len) != len) {
            return -1;
        }
        break;
    // Nothing to load: dmg_co_preadv sees the type and writes zeroes without touching the buffer.
    case CHUNK_ZERO:
        break;
    }
    s->current_chunk = chunk;
    return 0;
}

// Walks the request sector by sector, loading the chunk for each and copying from it. A sector
// that no chunk covers, or whose chunk fails to load, fails the whole request with -EIO.
int dmg_co_preadv(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    (void)flags;
    DmgState *s = state_of(bs);
    g_assert((offset & (BDRV_SECTOR_SIZE - 1)) == 0);
    g_assert((bytes & (BDRV_SECTOR_SIZE - 1)) == 0);
    uint64_t sector_num = offset >> BDRV_SECTOR_BITS;
    uint64_t nb = bytes >> BDRV_SECTOR_BITS;
    // Held across the whole loop, since another request could otherwise replace the current chunk
    // between its decoding and the copy.
    zyva_co_mutex_lock(&s->lock);
    for (uint64_t i = 0; i < nb; i++) {
        if (dmg_read_chunk(bs, sector_num + i) != 0) {
            zyva_co_mutex_unlock(&s->lock);
            return -EIO;
        }
        uint32_t c = s->current_chunk;
        // Byte position of this sector within its chunk's decoded data.
        uint64_t at = (sector_num + i - s->sectors[c]) * 512;
        // A raw chunk may cover more sectors than it stores: those past
        // its data read as zeroes, never past the buffer.
        bool stored =
            s->types[c] != CHUNK_ZERO && (s->types[c] != CHUNK_RAW || at + 512 <= s->lengths[c]);
        if (stored && s->types[c] != CHUNK_RAW) {
            // The rest of the request that this chunk holds, at once.
            uint64_t n =
                std::min<uint64_t>(nb - i, s->sectors[c] + s->sectorcounts[c] - (sector_num + i));
            // For a 10-sector request at sector 100 and a chunk covering 96 to 103, at is 2048 and
            // n is min(10, 104 - 100) = 4. Adding n - 1 leaves i at 3, and the loop's own
            // increment moves on to sector 104.
            zyva_iovec_from_buf(qiov, i * 512, s->uncompressed_chunk + at, n * 512);
            i += n - 1;
        } else if (stored) {
            zyva_iovec_from_buf(qiov, i * 512, s->uncompressed_chunk + at, 512);
        } else if (s->types[c] == CHUNK_RAW && at < s->lengths[c]) {
            // The stored data ends inside this sector. With 1000 bytes stored, the second sector
            // has at = 512, so 488 bytes are copied and the other 24 are zeroed; later sectors of
            // the chunk are all zeroes.
            uint64_t have = s->lengths[c] - at;
            zyva_iovec_from_buf(qiov, i * 512, s->uncompressed_chunk + at, have);
            zyva_iovec_memset(qiov, i * 512 + have, 0, 512 - have);
        } else {
            zyva_iovec_memset(qiov, i * 512, 0, 512);
        }
    }
    zyva_co_mutex_unlock(&s->lock);
    return 0;
}

void dmg_refresh_limits(BlockNode *bs, Error **errp)
{
    (void)errp;
    // Matches the assertions in dmg_co_preadv, which handles whole sectors only.
    bs->bl.request_alignment = BDRV_SECTOR_SIZE;
}

void dmg_close(BlockNode *bs)
{
    dmg_free(state_of(bs));
}

// Decompresses a whole chunk in one call. Returns 0 only if the stream ends and has filled the
// output exactly, the same demand that the zlib case makes.
int dmg_uncompress_bz2_do(char *next_in, unsigned int avail_in, char *next_out,
                          unsigned int avail_out)
{
    bz_stream bzs = {};
    if (BZ2_bzDecompressInit(&bzs, 0, 0) != BZ_OK) {
        return -1;
    }
    bzs.next_in = next_in;
    bzs.avail_in = avail_in;
    bzs.next_out = next_out;
    bzs.avail_out = avail_out;
    int ret = BZ2_bzDecompress(&bzs);
    // The bzip2 library keeps its output count in two 32-bit halves.
    uint64_t total_out = (uint64_t(bzs.total_out_hi32) << 32) + bzs.total_out_lo32;
    BZ2_bzDecompressEnd(&bzs);
    return ret == BZ_STREAM_END && total_out == avail_out ? 0 : -1;
}

BlockDriver bdrv_dmg = {
    .format_name = "dmg",
    .instance_size = sizeof(DmgState),
    .probe = dmg_probe,
    .open = dmg_open,
    .close = dmg_close,
    .co_preadv = dmg_co_preadv,
    .refresh_limits = dmg_refresh_limits,
    .child_perm = bdrv_format_default_perms,
};

// Must run only once, as the assertion checks. The bzip2 routine is installed before the driver is
// registered, so no image can be opened while its bzip2 chunks would still be skipped.
void bdrv_dmg_init()
{
    g_assert(!dmg_uncompress_bz2);
    dmg_uncompress_bz2 = dmg_uncompress_bz2_do;
    bdrv_register(&bdrv_dmg);
}

} // namespace

block_init(bdrv_dmg_init);
