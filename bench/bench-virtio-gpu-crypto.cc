// The virtio GPU and crypto roads in the bench process, each beside the
// host work it wraps, in the same run:
//
// - TRANSFER_TO_HOST_2D of a whole 1024x768 x8r8g8b8 resource backed by
//   768 pages of 4 KiB, through a "virtio-gpu-pci" control queue, beside
//   a memcpy of the same 3 MiB.
// - AES-128-CBC encryption of 64 KiB requests through a
//   "virtio-crypto-pci" data queue over the built-in back-end, beside the
//   cipher layer's call on the same data (the cost of the virtio path).
//
// The queues are driven through the core's ring set-up on the PCI bench
// machine's RAM; no transport register is touched.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "pci-bench-fixture.h"
#include "crypto/cipher.h"
#include "hw/virtio/virtio-crypto.h"
#include "hw/virtio/virtio-gpu.h"
#include "zom/object-interfaces.h"

namespace {

constexpr uint32_t WIDTH = 1024;
constexpr uint32_t HEIGHT = 768;
constexpr uint32_t PAGE = 4096;
constexpr uint32_t PAGES = WIDTH * HEIGHT * 4 / PAGE;
// Each device's rings at its own base: descriptors, then the available
// and used rings a page apart.
constexpr hwaddr GPU_RINGS = 0x1000;
constexpr hwaddr CRYPTO_RINGS = 0x8000;
constexpr hwaddr REQ = 0x10000;
constexpr hwaddr RESP = 0x20000;
constexpr hwaddr CRYPTO_REQ = 0x30000;
constexpr hwaddr BACKING = 0x100000;
constexpr unsigned NUM = 64;
constexpr uint32_t CRYPTO_LEN = 64 * 1024;

uint8_t *ram(hwaddr a)
{
    hwaddr len = 1;
    auto *p = static_cast<uint8_t *>(cpu_physical_memory_map(a, &len, true));
    cpu_physical_memory_unmap(p, len, true, 0);
    return p;
}

// One split ring on queue n of vdev at base, with its own published index.
struct Ring {
    VirtQueue *vq;
    hwaddr base;
    uint16_t idx = 0;

    void attach(VirtioDevice *d, int n, hwaddr at)
    {
        base = at;
        memset(ram(base), 0, 0x3000);
        virtqueue_set_num(d, n, int(NUM));
        virtqueue_set_rings(d, n, base, base + 0x1000, base + 0x2000);
        vq = virtio_queue_at(d, n);
    }

    void put(unsigned i, hwaddr addr, uint32_t len, uint16_t flags, uint16_t next)
    {
        uint8_t *p = ram(base + 16 * i);
        memcpy(p, &addr, 8);
        memcpy(p + 8, &len, 4);
        memcpy(p + 12, &flags, 2);
        memcpy(p + 14, &next, 2);
    }

    void publish(uint16_t head)
    {
        memcpy(ram(base + 0x1000 + 4 + 2 * (idx % NUM)), &head, 2);
        idx++;
        memcpy(ram(base + 0x1000 + 2), &idx, 2);
    }
};

template <typename T> PCIDevice *make_pci(const char *type, int slot, T setup)
{
    PCIDevice *dev = pci_create(pci_bench::root_bus(), PCI_DEVFN(slot, 0), type);
    setup(object_resolve_path_component(OBJECT(dev), "virtio-backend"));
    zdev_realize_or_exit(&dev->zdev);
    return dev;
}

VirtioDevice *backend_of(PCIDevice *dev)
{
    return VIRTIO_DEVICE(object_resolve_path_component(OBJECT(dev), "virtio-backend"));
}

// ---- GPU ----

struct GpuRig {
    VirtioGpu *g;
    Ring ring;
    unsigned d = 0;

    // A request of len bytes with a 24-byte answer; true when answered OK.
    bool submit(const void *req, size_t len)
    {
        memcpy(ram(REQ), req, len);
        ring.put(d, REQ, uint32_t(len), VRING_DESC_F_NEXT, uint16_t(d + 1));
        ring.put(d + 1, RESP, 24, VRING_DESC_F_WRITE, 0);
        ring.publish(uint16_t(d));
        d = (d + 2) % NUM;
        virtio_gpu_handle_ctrl(g, ring.vq);
        uint32_t type;
        memcpy(&type, ram(RESP), 4);
        return type == VIRTIO_GPU_RESP_OK_NODATA;
    }
};

GpuRig &gpu()
{
    static GpuRig rig = [] {
        GpuRig r{};
        PCIDevice *dev = make_pci("virtio-gpu-pci", 6, [](Object *) {});
        r.g = VIRTIO_GPU(backend_of(dev));
        r.ring.attach(&r.g->parent_obj, 0, GPU_RINGS);
        VirtioGpuResourceCreate2d c{{VIRTIO_GPU_CMD_RESOURCE_CREATE_2D}, 1, 2, WIDTH, HEIGHT};
        g_assert(r.submit(&c, sizeof(c)));
        std::vector<uint8_t> ab(sizeof(VirtioGpuResourceAttachBacking) +
                                PAGES * sizeof(VirtioGpuMemEntry));
        VirtioGpuResourceAttachBacking h{{VIRTIO_GPU_CMD_RESOURCE_ATTACH_BACKING}, 1, PAGES};
        memcpy(ab.data(), &h, sizeof(h));
        for (uint32_t i = 0; i < PAGES; i++) {
            VirtioGpuMemEntry e{BACKING + uint64_t(i) * PAGE, PAGE, 0};
            memcpy(ab.data() + sizeof(h) + i * sizeof(e), &e, sizeof(e));
        }
        g_assert(r.submit(ab.data(), ab.size()));
        return r;
    }();
    return rig;
}

void BM_GpuTransferToHost2d(benchmark::State &state)
{
    GpuRig &r = gpu();
    VirtioGpuTransferToHost2d t{
        {VIRTIO_GPU_CMD_TRANSFER_TO_HOST_2D}, {0, 0, WIDTH, HEIGHT}, 0, 1, 0};
    for (auto _ : state) {
        if (!r.submit(&t, sizeof(t))) {
            state.SkipWithError("transfer refused");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * WIDTH * HEIGHT * 4);
}
BENCHMARK(BM_GpuTransferToHost2d);

void BM_MemcpyOfTheSameBytes(benchmark::State &state)
{
    std::vector<uint8_t> dst(size_t(WIDTH) * HEIGHT * 4);
    const uint8_t *src = ram(BACKING);
    for (auto _ : state) {
        memcpy(dst.data(), src, dst.size());
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dst.size()));
}
BENCHMARK(BM_MemcpyOfTheSameBytes);

// ---- Crypto ----

struct CryptoRig {
    VirtioCrypto *c;
    Ring data;
};

const std::vector<uint8_t> &key()
{
    static std::vector<uint8_t> k(16, 0x5A);
    return k;
}

CryptoRig &crypto()
{
    static CryptoRig rig = [] {
        CryptoRig r{};
        pci_bench::init_process();
        Object *b = object_new(TYPE_CRYPTODEV_BACKEND_BUILTIN);
        user_creatable_complete(b, &error_abort);
        object_property_add_child(object_get_objects_root(), "bench-cb0", b, &error_abort);
        object_unref(b);
        PCIDevice *dev = make_pci("virtio-crypto-pci", 7, [b](Object *vdev) {
            object_property_set_link(vdev, b, "cryptodev", &error_abort);
        });
        r.c = VIRTIO_CRYPTO(backend_of(dev));
        // Session 0: AES-128-CBC encryption, opened by the back-end directly.
        CryptodevSymSessionInfo info{};
        info.op_code = VIRTIO_CRYPTO_CIPHER_CREATE_SESSION;
        info.op_type = VIRTIO_CRYPTO_SYM_OP_CIPHER;
        info.direction = VIRTIO_CRYPTO_OP_ENCRYPT;
        info.cipher_alg = VIRTIO_CRYPTO_CIPHER_AES_CBC;
        info.key_len = 16;
        info.cipher_key = const_cast<uint8_t *>(key().data());
        g_assert(cryptodev_backend_sym_create_session(r.c->cryptodev, &info, 0, &error_abort) ==
                 0);
        r.data.attach(&r.c->parent_obj, 0, CRYPTO_RINGS);
        return r;
    }();
    return rig;
}

void BM_CryptoAes128CbcThroughTheDevice(benchmark::State &state)
{
    CryptoRig &r = crypto();
    VirtioCryptoOpDataReq req{};
    req.header.opcode = VIRTIO_CRYPTO_CIPHER_ENCRYPT;
    req.header.session_id = 0;
    uint32_t f[] = {16, CRYPTO_LEN, CRYPTO_LEN};
    memcpy(req.body, f, sizeof(f));
    uint32_t op_type = VIRTIO_CRYPTO_SYM_OP_CIPHER;
    memcpy(req.body + 40, &op_type, 4);
    memcpy(ram(CRYPTO_REQ), &req, sizeof(req));
    memset(ram(CRYPTO_REQ + 0x100), 0x33, 16);
    memset(ram(BACKING), 0x77, CRYPTO_LEN);
    for (auto _ : state) {
        r.data.put(0, CRYPTO_REQ, sizeof(req), VRING_DESC_F_NEXT, 1);
        r.data.put(1, CRYPTO_REQ + 0x100, 16, VRING_DESC_F_NEXT, 2);
        r.data.put(2, BACKING, CRYPTO_LEN, VRING_DESC_F_NEXT, 3);
        r.data.put(3, BACKING + 0x100000, CRYPTO_LEN + 1, VRING_DESC_F_WRITE, 0);
        r.data.publish(0);
        virtio_crypto_handle_dataq(&r.c->parent_obj, r.data.vq);
        if (ram(BACKING + 0x100000)[CRYPTO_LEN] != VIRTIO_CRYPTO_OK) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * CRYPTO_LEN);
}
BENCHMARK(BM_CryptoAes128CbcThroughTheDevice);

void BM_CryptoAes128CbcCipherCall(benchmark::State &state)
{
    ZCryptoCipher *cipher = zcrypto_cipher_new(CRYPTO_CIPHER_ALGORITHM_AES_128,
                                               CRYPTO_CIPHER_MODE_CBC, key().data(), 16,
                                               &error_abort);
    std::vector<uint8_t> src(CRYPTO_LEN, 0x77), dst(CRYPTO_LEN);
    uint8_t iv[16];
    memset(iv, 0x33, sizeof(iv));
    for (auto _ : state) {
        zcrypto_cipher_setiv(cipher, iv, sizeof(iv), &error_abort);
        zcrypto_cipher_encrypt(cipher, src.data(), dst.data(), src.size(), &error_abort);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * CRYPTO_LEN);
    zcrypto_cipher_free(cipher);
}
BENCHMARK(BM_CryptoAes128CbcCipherCall);

} // namespace
