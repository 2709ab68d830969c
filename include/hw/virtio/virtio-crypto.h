// The virtio crypto device: symmetric cipher sessions and operations that
// a crypto back-end carries out; hash, MAC and AEAD are answered "not
// supported".  Wire records are little-endian, used as read.
#pragma once

#include "hw/virtio/virtio.h"
#include "sysemu/cryptodev.h"

struct BottomHalf;

#define TYPE_VIRTIO_CRYPTO "virtio-crypto-device"
#define VIRTIO_CRYPTO(obj) OBJECT_CHECK(VirtioCrypto, (obj), TYPE_VIRTIO_CRYPTO)

constexpr uint32_t VIRTIO_CRYPTO_S_HW_READY = 1;
constexpr size_t VIRTIO_CRYPTO_CONFIG_SIZE = 56;

enum : uint32_t {
    VIRTIO_CRYPTO_CIPHER_ENCRYPT = 0x0000,
    VIRTIO_CRYPTO_CIPHER_DECRYPT = 0x0001,
    VIRTIO_CRYPTO_CIPHER_DESTROY_SESSION = 0x0003,
    VIRTIO_CRYPTO_HASH_CREATE_SESSION = 0x0102,
    VIRTIO_CRYPTO_HASH_DESTROY_SESSION = 0x0103,
    VIRTIO_CRYPTO_MAC_CREATE_SESSION = 0x0202,
    VIRTIO_CRYPTO_MAC_DESTROY_SESSION = 0x0203,
    VIRTIO_CRYPTO_AEAD_CREATE_SESSION = 0x0302,
    VIRTIO_CRYPTO_AEAD_DESTROY_SESSION = 0x0303,
};

struct VirtioCryptoCtrlHeader {
    uint32_t opcode;
    uint32_t algo;
    uint32_t flag;
    uint32_t queue_id;
};

struct VirtioCryptoOpCtrlReq {
    VirtioCryptoCtrlHeader header;
    uint8_t body[56];
};
static_assert(sizeof(VirtioCryptoOpCtrlReq) == 72);

struct VirtioCryptoSessionInput {
    uint64_t session_id;
    uint32_t status;
    uint32_t padding;
};
static_assert(sizeof(VirtioCryptoSessionInput) == 16);

struct VirtioCryptoOpHeader {
    uint32_t opcode;
    uint32_t algo;
    uint64_t session_id;
    uint32_t flag;
    uint32_t padding;
};

struct VirtioCryptoOpDataReq {
    VirtioCryptoOpHeader header;
    uint8_t body[48];
};
static_assert(sizeof(VirtioCryptoOpDataReq) == 72);

struct VirtioCryptoConfig {
    uint32_t status;
    uint32_t max_dataqueues;
    uint32_t crypto_services;
    uint32_t cipher_algo_l;
    uint32_t cipher_algo_h;
    uint32_t hash_algo;
    uint32_t mac_algo_l;
    uint32_t mac_algo_h;
    uint32_t aead_algo;
    uint32_t max_cipher_key_len;
    uint32_t max_auth_key_len;
    uint32_t reserved;
    uint64_t max_size;
};
static_assert(sizeof(VirtioCryptoConfig) == VIRTIO_CRYPTO_CONFIG_SIZE);

struct VirtioCrypto;

struct VirtioCryptoQueue {
    VirtQueue *dataq;
    BottomHalf *dataq_bh;
    VirtioCrypto *vcrypto;
};

struct VirtioCryptoConf {
    CryptodevBackend *cryptodev;
    uint32_t crypto_services;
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

struct VirtioCrypto {
    VirtioDevice parent_obj;
    VirtQueue *ctrl_vq;
    VirtioCryptoQueue *vqs;
    VirtioCryptoConf conf;
    CryptodevBackend *cryptodev;
    uint32_t max_queues;
    uint32_t status;
    size_t config_size;
};

// Serves every available request of one data queue.
void virtio_crypto_handle_dataq(VirtioDevice *vdev, VirtQueue *vq);
