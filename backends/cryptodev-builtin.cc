// The built-in crypto back-end: symmetric cipher sessions over the
// program's own cipher layer, one queue, 256 session slots whose index is
// the session id.  Key lengths, algorithm codes and session ids come from
// the guest through the device and are checked here.
#include "util/osdep.h"

#include "crypto/cipher.h"
#include "sysemu/cryptodev.h"
#include "util/error.h"

#include <climits>

namespace {

#define CRYPTODEV_BACKEND_BUILTIN(obj)                                                             \
    OBJECT_CHECK(CryptodevBuiltin, (obj), TYPE_CRYPTODEV_BACKEND_BUILTIN)

constexpr uint32_t MAX_NUM_SESSIONS = 256;
constexpr uint32_t MAX_CIPHER_KEY_LEN = 64;
constexpr uint32_t MAX_AUTH_KEY_LEN = 512;
// One request's block, record included, stays below 2^31 bytes.
constexpr uint64_t MAX_REQUEST_SIZE = uint64_t(INT_MAX) - sizeof(CryptodevSymOpInfo);
// The value leaves 88 bytes below INT_MAX for the record. If CryptodevSymOpInfo changes size, the
// build stops here instead of quietly changing the limit announced to the device.
static_assert(MAX_REQUEST_SIZE == 0x7FFFFFA7);

// These are bit positions, not masks: builtin_init shifts 1 by each, which gives 1 | 2 | 4 = 7 for
// the services.
constexpr uint32_t SERVICE_CIPHER = 0;
constexpr uint32_t SERVICE_HASH = 1;
constexpr uint32_t SERVICE_MAC = 2;
constexpr uint32_t HASH_SHA1 = 2;

// One open session, which owns its cipher. The direction is fixed at creation, and each later
// request on the session is encrypted or decrypted accordingly.
struct CryptodevBuiltinSession {
    ZCryptoCipher *cipher;
    uint8_t direction;
    uint8_t type;
};

// A null slot is free and a non-null one owns its session. The parent has to stay the first
// member, because the object system casts between the two types.
struct CryptodevBuiltin {
    CryptodevBackend parent_obj;
    CryptodevBuiltinSession *sessions[MAX_NUM_SESSIONS];
};

// Creates the single client and announces the limits and algorithms. The queue count is checked
// first, so a refusal leaves no client behind. Ready is set last, when the configuration is
// complete.
void builtin_init(CryptodevBackend *backend, Error **errp)
{
    if (backend->conf.peers_queues != 1) {
        error_set_generic(errp, "Only support one queue in cryptdov-builtin backend");
        return;
    }
    CryptodevBackendClient *cc = cryptodev_backend_new_client("cryptodev-builtin", nullptr);
    cc->info_str = g_strdup("cryptodev-builtin0");
    cc->queue_index = 0;
    cc->type = CRYPTODEV_BACKEND_TYPE_BUILTIN;
    backend->conf.peers[0] = cc;
    backend->conf.crypto_services =
        1u << SERVICE_CIPHER | 1u << SERVICE_HASH | 1u << SERVICE_MAC;
    backend->conf.cipher_algo_l = 1u << VIRTIO_CRYPTO_CIPHER_AES_CBC;
    backend->conf.hash_algo = 1u << HASH_SHA1;
    backend->conf.max_cipher_key_len = MAX_CIPHER_KEY_LEN;
    backend->conf.max_auth_key_len = MAX_AUTH_KEY_LEN;
    backend->conf.max_size = MAX_REQUEST_SIZE;
    cryptodev_backend_set_ready(backend, true);
}

// Picks the AES variant from the key length in bytes and the mode. XTS splits its key into two
// halves, so 32 bytes mean AES-128 there but AES-256 in CBC, and 64 bytes are accepted in XTS
// alone. The result is an int so that -1 can signal an error.
int get_aes_algo(uint32_t key_len, CryptoCipherMode mode, Error **errp)
{
    switch (key_len) {
    case 16:
        return CRYPTO_CIPHER_ALGORITHM_AES_128;
    case 24:
        return CRYPTO_CIPHER_ALGORITHM_AES_192;
    case 32:
        // Two keys of 16 bytes in XTS.
        return mode == CRYPTO_CIPHER_MODE_XTS ? CRYPTO_CIPHER_ALGORITHM_AES_128
                                              : CRYPTO_CIPHER_ALGORITHM_AES_256;
    case 64:
        if (mode == CRYPTO_CIPHER_MODE_XTS) {
            return CRYPTO_CIPHER_ALGORITHM_AES_256;
        }
        // A 64-byte key in another mode leaves the switch and ends in the same error as an unknown
        // length.
        break;
    default:
        break;
    }
    error_set_generic(errp, "Unsupported key length :%u", key_len);
    return -1;
}

// Maps a guest's algorithm code to a cipher mode. When aes is set, the key length still has to
// choose the variant; otherwise the algorithm is 3DES.
struct CipherRow {
    uint32_t virtio;
    bool aes;
    CryptoCipherMode mode;
};

constexpr CipherRow ciphers[] = {
    {VIRTIO_CRYPTO_CIPHER_AES_ECB, true, CRYPTO_CIPHER_MODE_ECB},
    {VIRTIO_CRYPTO_CIPHER_AES_CBC, true, CRYPTO_CIPHER_MODE_CBC},
    {VIRTIO_CRYPTO_CIPHER_AES_CTR, true, CRYPTO_CIPHER_MODE_CTR},
    {VIRTIO_CRYPTO_CIPHER_AES_XTS, true, CRYPTO_CIPHER_MODE_XTS},
    {VIRTIO_CRYPTO_CIPHER_3DES_ECB, false, CRYPTO_CIPHER_MODE_ECB},
    {VIRTIO_CRYPTO_CIPHER_3DES_CBC, false, CRYPTO_CIPHER_MODE_CBC},
    {VIRTIO_CRYPTO_CIPHER_3DES_CTR, false, CRYPTO_CIPHER_MODE_CTR},
};

// Puts a new session in the lowest free slot and returns its index, or -1 with errp set. The table
// is written last, so a failure at any step leaves it as it was.
int64_t create_cipher_session(CryptodevBuiltin *builtin, CryptodevSymSessionInfo *info,
                              Error **errp)
{
    if (info->op_type != VIRTIO_CRYPTO_SYM_OP_CIPHER) {
        error_set_generic(errp, "Unsupported optype :%u", info->op_type);
        return -1;
    }
    uint32_t index = 0;
    // The bound is tested before the slot is read, so a full table ends the search at 256. Freed
    // ids are reused: with 0, 1 and 2 open, closing 1 makes the next session 1 again.
    while (index < MAX_NUM_SESSIONS && builtin->sessions[index]) {
        index++;
    }
    if (index == MAX_NUM_SESSIONS) {
        error_set_generic(errp, "Total number of sessions created exceeds %u", MAX_NUM_SESSIONS);
        return -1;
    }
    const CipherRow *row = nullptr;
    for (const CipherRow &r : ciphers) {
        if (r.virtio == info->cipher_alg) {
            row = &r;
        }
    }
    if (!row) {
        error_set_generic(errp, "Unsupported cipher alg :%u", info->cipher_alg);
        return -1;
    }
    int algo = CRYPTO_CIPHER_ALGORITHM_3DES;
    if (row->aes) {
        algo = get_aes_algo(info->key_len, row->mode, errp);
        if (algo < 0) {
            return -1;
        }
    }
    // The key is passed in its full length even for XTS, where algo names the variant of one half:
    // 32 bytes go with AES-128.
    ZCryptoCipher *cipher = zcrypto_cipher_new(CryptoCipherAlgorithm(algo), row->mode,
                                               info->cipher_key, info->key_len, errp);
    if (!cipher) {
        return -1;
    }
    CryptodevBuiltinSession *sess = g_new0(CryptodevBuiltinSession, 1);
    sess->cipher = cipher;
    sess->direction = info->direction;
    sess->type = info->op_type;
    builtin->sessions[index] = sess;
    // The index fits easily in int64_t, which leaves negative values free for errors.
    return index;
}

// Filters on the operation code before anything is created. The queue index is unnamed because the
// sessions are shared by the whole back-end.
int64_t builtin_create_session(CryptodevBackend *backend, CryptodevSymSessionInfo *info,
                               uint32_t, Error **errp)
{
    if (info->op_code != VIRTIO_CRYPTO_CIPHER_CREATE_SESSION) {
        error_set_generic(errp, "Unsupported opcode :%u", info->op_code);
        return -1;
    }
    return create_cipher_session(CRYPTODEV_BACKEND_BUILTIN(backend), info, errp);
}

// Turns a guest's id into a session, or sets errp and returns null. The pointer is borrowed from
// the table and is valid until the session is closed.
CryptodevBuiltinSession *find_session(CryptodevBuiltin *builtin, uint64_t session_id,
                                      Error **errp)
{
    // The range test must come first, as it protects the array access after it. It compares all 64
    // bits, so an id of 4294967296 is refused rather than cut down to slot 0.
    if (session_id >= MAX_NUM_SESSIONS || !builtin->sessions[session_id]) {
        error_set_generic(errp, "Cannot find a valid session id: %llu",
                          static_cast<unsigned long long>(session_id));
        return nullptr;
    }
    return builtin->sessions[session_id];
}

int builtin_close_session(CryptodevBackend *backend, uint64_t session_id, uint32_t,
                          Error **errp)
{
    CryptodevBuiltin *builtin = CRYPTODEV_BACKEND_BUILTIN(backend);
    CryptodevBuiltinSession *sess = find_session(builtin, session_id, errp);
    if (!sess) {
        return -1;
    }
    zcrypto_cipher_free(sess->cipher);
    g_free(sess);
    // Clearing the slot makes the id available again, and makes a second close fail in
    // find_session instead of freeing the session twice.
    builtin->sessions[session_id] = nullptr;
    return 0;
}

// Runs one request on an open session. Errors come back as negated VIRTIO_CRYPTO codes, so an
// unknown session can be told from an unsupported or failed operation.
int builtin_sym_operation(CryptodevBackend *backend, CryptodevSymOpInfo *op_info, uint32_t,
                          Error **errp)
{
    CryptodevBuiltin *builtin = CRYPTODEV_BACKEND_BUILTIN(backend);
    CryptodevBuiltinSession *sess = find_session(builtin, op_info->session_id, errp);
    if (!sess) {
        return -VIRTIO_CRYPTO_INVSESS;
    }
    if (op_info->op_type == VIRTIO_CRYPTO_SYM_OP_ALGORITHM_CHAINING) {
        error_set_generic(errp, "Algorithm chain is unsupported for cryptdoev-builtin");
        return -VIRTIO_CRYPTO_NOTSUPP;
    }
    // A request without an IV, as in ECB mode, skips this call. Otherwise the IV must be set
    // before the data is processed, since the first block depends on it in modes such as CBC.
    if (op_info->iv_len &&
        zcrypto_cipher_setiv(sess->cipher, op_info->iv, op_info->iv_len, errp) < 0) {
        return -VIRTIO_CRYPTO_ERR;
    }
    // The direction comes from the session, not from the request, so a guest needs two sessions to
    // both encrypt and decrypt.
    int r = sess->direction == VIRTIO_CRYPTO_OP_ENCRYPT
                ? zcrypto_cipher_encrypt(sess->cipher, op_info->src, op_info->dst,
                                         op_info->src_len, errp)
                : zcrypto_cipher_decrypt(sess->cipher, op_info->src, op_info->dst,
                                         op_info->src_len, errp);
    return r < 0 ? -VIRTIO_CRYPTO_ERR : VIRTIO_CRYPTO_OK;
}

// Closes the sessions still open, then frees the clients and marks the back-end as not ready.
// Slots and peers are tested and cleared, so running it again frees nothing twice.
void builtin_cleanup(CryptodevBackend *backend, Error **errp)
{
    CryptodevBuiltin *builtin = CRYPTODEV_BACKEND_BUILTIN(backend);
    for (uint32_t i = 0; i < MAX_NUM_SESSIONS; i++) {
        if (builtin->sessions[i]) {
            builtin_close_session(backend, i, 0, errp);
        }
    }
    // The queue count is a configured value, so the loop is also bounded by the size of the peers
    // array. When builtin_init refuses a count such as 4, it has set no peers, and the null test
    // passes over the empty ones.
    for (uint32_t i = 0; i < backend->conf.peers_queues && i < MAX_CRYPTO_QUEUE_NUM; i++) {
        if (backend->conf.peers[i]) {
            cryptodev_backend_free_client(backend->conf.peers[i]);
            backend->conf.peers[i] = nullptr;
        }
    }
    cryptodev_backend_set_ready(backend, false);
}

void builtin_class_init(ObjectClass *oc, void *)
{
    CryptodevBackendClass *bc = CRYPTODEV_BACKEND_CLASS(oc);
    bc->init = builtin_init;
    bc->cleanup = builtin_cleanup;
    bc->create_session = builtin_create_session;
    bc->close_session = builtin_close_session;
    bc->do_sym_op = builtin_sym_operation;
}

// instance_size has to be that of the whole CryptodevBuiltin, or the session table would lie
// beyond the allocated object.
const TypeRegistration cryptodev_builtin_info = {
    .name = TYPE_CRYPTODEV_BACKEND_BUILTIN,
    .parent = TYPE_CRYPTODEV_BACKEND,
    .instance_size = sizeof(CryptodevBuiltin),
    .class_init = builtin_class_init,
};

void cryptodev_builtin_register_types()
{
    type_register_static(&cryptodev_builtin_info);
}

} // namespace

type_init(cryptodev_builtin_register_types)
