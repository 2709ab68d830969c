// Crypto back-ends: objects made with -object that carry out the work of
// the virtio crypto device.  The base type offers nothing and is never
// ready; a kind fills the class operations and the configuration.
#pragma once

#include "util/intrusive-list.h"
#include "zom/object.h"

struct Error;

#define TYPE_CRYPTODEV_BACKEND "cryptodev-backend"
#define TYPE_CRYPTODEV_BACKEND_BUILTIN "cryptodev-backend-builtin"
#define CRYPTODEV_BACKEND(obj) OBJECT_CHECK(CryptodevBackend, (obj), TYPE_CRYPTODEV_BACKEND)
#define CRYPTODEV_BACKEND_GET_CLASS(obj)                                                           \
    OBJECT_GET_CLASS(CryptodevBackendClass, (obj), TYPE_CRYPTODEV_BACKEND)
#define CRYPTODEV_BACKEND_CLASS(klass)                                                             \
    OBJECT_CLASS_CHECK(CryptodevBackendClass, (klass), TYPE_CRYPTODEV_BACKEND)

// Sizes the peers array of the configuration, so a valid queue index runs from 0 to 63 and
// peers_queues must not exceed 64.
constexpr unsigned MAX_CRYPTO_QUEUE_NUM = 64;

// Operation statuses, negated as the back-end returns them.
enum : int {
    // The underlying type is signed so that negation works: VIRTIO_CRYPTO_NOTSUPP comes back as
    // -3, while success stays 0.
    VIRTIO_CRYPTO_OK = 0,
    VIRTIO_CRYPTO_ERR = 1,
    VIRTIO_CRYPTO_BADMSG = 2,
    VIRTIO_CRYPTO_NOTSUPP = 3,
    VIRTIO_CRYPTO_INVSESS = 4,
};

enum : uint32_t {
    // These are the virtio standard's numbers, shared with the guest driver; the gaps belong to
    // ciphers not listed here, so don't renumber.
    VIRTIO_CRYPTO_CIPHER_AES_ECB = 2,
    VIRTIO_CRYPTO_CIPHER_AES_CBC = 3,
    VIRTIO_CRYPTO_CIPHER_AES_CTR = 4,
    VIRTIO_CRYPTO_CIPHER_3DES_ECB = 7,
    VIRTIO_CRYPTO_CIPHER_3DES_CBC = 8,
    VIRTIO_CRYPTO_CIPHER_3DES_CTR = 9,
    VIRTIO_CRYPTO_CIPHER_AES_XTS = 13,
};

constexpr uint32_t VIRTIO_CRYPTO_CIPHER_CREATE_SESSION = 0x0002;
constexpr uint8_t VIRTIO_CRYPTO_SYM_OP_CIPHER = 1;
constexpr uint8_t VIRTIO_CRYPTO_SYM_OP_ALGORITHM_CHAINING = 2;
constexpr uint8_t VIRTIO_CRYPTO_OP_ENCRYPT = 1;
constexpr uint8_t VIRTIO_CRYPTO_OP_DECRYPT = 2;

enum CryptodevBackendType : int {
    // Zero, so a zero-filled client has no kind until one is set.
    CRYPTODEV_BACKEND_TYPE_NONE = 0,
    CRYPTODEV_BACKEND_TYPE_BUILTIN = 1,
    CRYPTODEV_BACKEND_TYPE_VHOST_USER = 2,
};

struct CryptodevBackendClient {
    CryptodevBackendType type;
    char *model;
    char *name;
    char *info_str;
    uint32_t queue_index;
    // The link is embedded in the client, which can therefore be on only one list at a time
    // through it.
    IListLink<CryptodevBackendClient> next;
};

struct CryptodevSymSessionInfo {
    uint32_t op_code;
    uint8_t direction;
    uint8_t op_type;
    uint8_t hash_mode;
    uint8_t alg_chain_order;
    uint32_t cipher_alg;
    uint32_t key_len;
    uint32_t hash_alg;
    uint32_t hash_result_len;
    uint32_t auth_key_len;
    uint32_t add_len;
    // Raw key bytes without a terminator: key_len gives the length here, and auth_key_len that of
    // auth_key.
    uint8_t *cipher_key;
    uint8_t *auth_key;
};

// One allocation: the record, then iv, aad, source, destination, digest.
struct CryptodevSymOpInfo {
    uint64_t session_id;
    uint32_t aad_len;
    uint32_t iv_len;
    uint32_t src_len;
    uint32_t dst_len;
    uint32_t digest_result_len;
    // The hash and cipher ranges are separate windows into src, given as offset and length; both
    // must end within src_len.
    uint32_t hash_start_src_offset;
    uint32_t cipher_start_src_offset;
    uint32_t len_to_hash;
    uint32_t len_to_cipher;
    uint8_t op_type;
    // This and the four pointers below point into data, so a plain copy of the record would still
    // refer to the original's buffers. With iv_len 16, src_len and dst_len 32 and no aad or
    // digest, src is data + 16, dst is data + 48 and 80 bytes follow the record. Sum the lengths
    // in 64 bits, since five 32-bit values can overflow 32.
    uint8_t *iv;
    uint8_t *src;
    uint8_t *dst;
    uint8_t *aad_data;
    uint8_t *digest_result;
    uint8_t data[];
};

enum CryptodevAlgType : uint32_t {
    CRYPTODEV_BACKEND_ALG_SYM = 0,
    CRYPTODEV_BACKEND_ALG__MAX = 1,
};

// What the device hands the back-end for one data request.
struct CryptodevBackendRequest {
    // Holds one algorithm kind, not a bit set; it tells which operation record applies.
    CryptodevAlgType flags;
    CryptodevSymOpInfo *sym_op_info;
};

struct CryptodevBackendConf {
    CryptodevBackendClient *peers[MAX_CRYPTO_QUEUE_NUM];
    uint32_t peers_queues;
    uint32_t crypto_services;
    // Low half of a 64-bit mask with one bit per cipher number: AES_CBC (3) is 0x8, AES_XTS (13)
    // is 0x2000.
    uint32_t cipher_algo_l;
    uint32_t cipher_algo_h;
    uint32_t hash_algo;
    uint32_t mac_algo_l;
    uint32_t mac_algo_h;
    uint32_t aead_algo;
    uint32_t max_cipher_key_len;
    uint32_t max_auth_key_len;
    uint64_t max_size;
};

struct CryptodevBackend {
    // Must stay first, because the object casts reuse the same address for both types.
    Object parent_obj;
    bool ready;
    bool is_used;
    CryptodevBackendConf conf;
};

struct CryptodevBackendClass {
    ObjectClass parent_class;
    void (*init)(CryptodevBackend *backend, Error **errp);
    void (*cleanup)(CryptodevBackend *backend, Error **errp);
    // The signed result carries a session id or a negated status, so ids must stay below 2^63.
    int64_t (*create_session)(CryptodevBackend *backend, CryptodevSymSessionInfo *info,
                              uint32_t queue_index, Error **errp);
    int (*close_session)(CryptodevBackend *backend, uint64_t session_id, uint32_t queue_index,
                         Error **errp);
    int (*do_sym_op)(CryptodevBackend *backend, CryptodevSymOpInfo *op_info,
                     uint32_t queue_index, Error **errp);
};

CryptodevBackendClient *cryptodev_backend_new_client(const char *model, const char *name);
void cryptodev_backend_free_client(CryptodevBackendClient *cc);
void cryptodev_backend_cleanup(CryptodevBackend *backend, Error **errp);
int64_t cryptodev_backend_sym_create_session(CryptodevBackend *backend,
                                             CryptodevSymSessionInfo *info, uint32_t queue_index,
                                             Error **errp);
int cryptodev_backend_sym_close_session(CryptodevBackend *backend, uint64_t session_id,
                                        uint32_t queue_index, Error **errp);
// The compiler can't check what opaque points to; caller and implementation must agree on the
// record.
int cryptodev_backend_crypto_operation(CryptodevBackend *backend, void *opaque,
                                       uint32_t queue_index, Error **errp);
void cryptodev_backend_set_used(CryptodevBackend *backend, bool used);
bool cryptodev_backend_is_used(CryptodevBackend *backend);
void cryptodev_backend_set_ready(CryptodevBackend *backend, bool ready);
bool cryptodev_backend_is_ready(CryptodevBackend *backend);
