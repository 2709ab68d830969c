// The virtio crypto device: the control queue's session requests, the
// data queues' cipher operations handed to the crypto back-end, the
// configuration space and the device's life cycle.  Every length and key
// size comes from the guest and is checked against the back-end's limits
// and against the guest's own buffers before anything is allocated.
#include "util/osdep.h"

#include "hw/virtio/virtio-crypto.h"

#include "block/aio.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "sysemu/cryptodev-vhost.h"
#include "sysemu/runstate.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/main-loop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Runs a guest's cipher requests on a host crypto back-end. handle_ctrl opens and closes sessions;
// a kick on a data queue only schedules dataq_bh, which drains the queue through
// virtio_crypto_handle_dataq and handle_request. Each data request is gathered into one
// CryptodevSymOpInfo block, run by the back-end within the call, copied back by req_complete and
// then freed by the queue loop. Failures come in two kinds: malformed buffers raise a virtio error
// and detach the element unanswered, while refused requests are completed with a status.
constexpr int DATAQ_SIZE = 1024;
constexpr int CTRLQ_SIZE = 64;
// The guest gave bad buffers; a virtio error was raised.
constexpr int64_t BAD_GUEST_DATA = -EFAULT;

// REQ_SYM is set only once op_info exists; req_complete copies results out for that kind alone.
enum ReqKind : uint32_t { REQ_NONE, REQ_SYM };

// virtqueue_pop allocates this whole struct in place of a bare element, so elem has to stay the
// first member.
struct VirtioCryptoReq {
    VirtQueueElement elem;
    VirtioCrypto *vcrypto;
    VirtQueue *vq;
    uint8_t *status;
    // The in buffers less the status byte.
    struct iovec *in_iov;
    unsigned in_num;
    // Counts all writable bytes, the status byte included, unlike in_iov. The size checks in
    // sym_op_helper therefore add 1.
    size_t in_len;
    ReqKind kind;
    CryptodevSymOpInfo *op_info;
    // Kept so that free_request can wipe the block, whose size varies with the request.
    size_t op_size;
};

// memcpy lets p have any alignment, which the offsets into a request body need. The bytes are
// taken in host order.
uint32_t ld32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

uint64_t ld64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// Copies len bytes from the front of the buffers and drops them; false when
// fewer are there.
bool take_front(std::vector<struct iovec> &iov, void *buf, size_t len)
{
    // Tested before anything is dropped, so a failure leaves the list whole.
    if (iov_to_buf(iov.data(), unsigned(iov.size()), 0, buf, len) != len) {
        return false;
    }
    struct iovec *p = iov.data();
    unsigned n = unsigned(iov.size());
    // Moves p past used-up entries and trims a partly used one in place; the erase then removes
    // those passed. Taking 24 bytes from buffers of 16 and 32 drops the first and leaves 24 bytes
    // in the second.
    iov_discard_front(&p, &n, len);
    iov.erase(iov.begin(), iov.begin() + (p - iov.data()));
    return true;
}

// The back-end's own message wins; with neither a message nor a fallback nothing is reported.
void report_backend_error(Error *err, const char *fallback)
{
    if (err) {
        error_report_err(err);
    } else if (fallback) {
        error_report("%s", fallback);
    }
}

// ---- Control queue ----

// Reads the cipher parameters at p; the key follows in the buffers.
int64_t cipher_session_helper(VirtioCrypto *vcrypto, const uint8_t *p,
                              CryptodevSymSessionInfo *info, std::vector<struct iovec> &out)
{
    VirtioDevice *vdev = &vcrypto->parent_obj;
    info->cipher_alg = ld32(p);
    info->key_len = ld32(p + 4);
    info->direction = uint8_t(ld32(p + 8));
    // The size is the guest's choice, so the limit has to come before the allocation. The -1
    // becomes an error status for the guest and does not break the device.
    if (info->key_len > vcrypto->conf.max_cipher_key_len) {
        error_report("virtio-crypto length of cipher key is too big: %u", info->key_len);
        return -1;
    }
    if (info->key_len) {
        // Belongs to the caller's info even when reading the key fails; create_sym_session frees
        // it on every path.
        info->cipher_key = static_cast<uint8_t *>(g_malloc(info->key_len));
        if (!take_front(out, info->cipher_key, info->key_len)) {
            virtio_device_error(vdev, "virtio-crypto cipher key incorrect");
            return BAD_GUEST_DATA;
        }
    }
    return 0;
}

// Returns the session id, or a negative value: BAD_GUEST_DATA after a virtio error, otherwise a
// refusal that answer_session can report.
int64_t create_sym_session(VirtioCrypto *vcrypto, const uint8_t *body, uint32_t queue_id,
                           uint32_t opcode, std::vector<struct iovec> &out)
{
    VirtioDevice *vdev = &vcrypto->parent_obj;
    CryptodevSymSessionInfo info{};
    uint32_t op_type = ld32(body + 48);
    info.op_type = uint8_t(op_type);
    info.op_code = opcode;
    int64_t r = 0;
    if (op_type == VIRTIO_CRYPTO_SYM_OP_CIPHER) {
        r = cipher_session_helper(vcrypto, body, &info, out);
    } else if (op_type == VIRTIO_CRYPTO_SYM_OP_ALGORITHM_CHAINING) {
        // A chained body starts with the chain order and hash mode, so its cipher parameters sit 8
        // bytes in. This call must come first because the keys follow each other in the buffers,
        // cipher key before authentication key.
        r = cipher_session_helper(vcrypto, body + 8, &info, out);
        if (r == 0) {
            info.alg_chain_order = uint8_t(ld32(body));
            info.add_len = ld32(body + 40);
            info.hash_mode = uint8_t(ld32(body + 4));
            uint32_t hash_mode = ld32(body + 4);
            // Mode 2 carries a key of its own, while mode 1 has just an algorithm and a result
            // length. Other modes are refused.
            if (hash_mode == 2) {
                info.hash_alg = ld32(body + 24);
                info.hash_result_len = ld32(body + 28);
                info.auth_key_len = ld32(body + 32);
                if (info.auth_key_len > vcrypto->conf.max_auth_key_len) {
                    error_report("virtio-crypto length of auth key is too big: %u",
                                 info.auth_key_len);
                    r = -1;
                } else if (info.auth_key_len) {
                    info.auth_key = static_cast<uint8_t *>(g_malloc(info.auth_key_len));
                    if (!take_front(out, info.auth_key, info.auth_key_len)) {
                        virtio_device_error(vdev, "virtio-crypto authenticated key incorrect");
                        r = BAD_GUEST_DATA;
                    }
                }
            } else if (hash_mode == 1) {
                info.hash_alg = ld32(body + 24);
                info.hash_result_len = ld32(body + 28);
            } else {
                error_report("unsupported hash mode");
                r = -VIRTIO_CRYPTO_NOTSUPP;
            }
        }
    } else {
        error_report("unsupported cipher op_type: VIRTIO_CRYPTO_SYM_OP_NONE");
        r = -VIRTIO_CRYPTO_NOTSUPP;
    }
    if (r == 0) {
        Error *err = nullptr;
        r = cryptodev_backend_sym_create_session(vcrypto->cryptodev, &info, queue_id, &err);
        if (r < 0) {
            report_backend_error(err, nullptr);
            // Back-end codes are flattened to -1, so that none of them can be mistaken for
            // BAD_GUEST_DATA, which would leave the guest without an answer.
            r = -1;
        }
    }
    // info starts out zeroed, so a key that was never read is a null pointer and g_free ignores
    // it. The back-end cannot keep these pointers past its call; whatever it needs later it has to
    // copy.
    g_free(info.cipher_key);
    g_free(info.auth_key);
    return r;
}

void answer_session(VirtioCrypto *vcrypto, VirtQueue *vq, VirtQueueElement *elem, int64_t r)
{
    VirtioDevice *vdev = &vcrypto->parent_obj;
    VirtioCryptoSessionInput input{};
    // Has to precede the general test, since this code is negative too.
    if (r == -VIRTIO_CRYPTO_NOTSUPP) {
        input.status = VIRTIO_CRYPTO_NOTSUPP;
    } else if (r < 0) {
        input.status = VIRTIO_CRYPTO_ERR;
    } else {
        input.session_id = uint64_t(r);
        input.status = VIRTIO_CRYPTO_OK;
    }
    // With no room for the reply the element is detached. Freeing it remains the caller's job on
    // both paths.
    if (iov_from_buf(elem->in_sg, elem->in_num, 0, &input, sizeof(input)) != sizeof(input)) {
        virtio_device_error(vdev, "virtio-crypto input incorrect");
        virtqueue_detach(vq, elem, 0);
        return;
    }
    virtqueue_push(vq, elem, sizeof(input));
    virtio_notify(vdev, vq);
}

// The session id is the first 8 bytes of the body. Unlike session creation, the reply is a single
// status byte.
void destroy_session(VirtioCrypto *vcrypto, VirtQueue *vq, VirtQueueElement *elem,
                     const VirtioCryptoOpCtrlReq &ctrl)
{
    VirtioDevice *vdev = &vcrypto->parent_obj;
    Error *err = nullptr;
    uint8_t status = VIRTIO_CRYPTO_OK;
    if (cryptodev_backend_sym_close_session(vcrypto->cryptodev, ld64(ctrl.body),
                                            ctrl.header.queue_id, &err) != 0) {
        report_backend_error(err, "destroy session failed");
        status = VIRTIO_CRYPTO_ERR;
    }
    if (iov_from_buf(elem->in_sg, elem->in_num, 0, &status, 1) != 1) {
        virtio_device_error(vdev, "virtio-crypto status incorrect");
        virtqueue_detach(vq, elem, 0);
        return;
    }
    virtqueue_push(vq, elem, 1);
    virtio_notify(vdev, vq);
}

void handle_ctrl(VirtioDevice *vdev, VirtQueue *vq)
{
    VirtioCrypto *vcrypto = VIRTIO_CRYPTO(vdev);
    while (auto *elem = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)))) {
        if (elem->out_num < 1 || elem->in_num < 1) {
            virtio_device_error(vdev, "virtio-crypto ctrl missing headers");
            virtqueue_detach(vq, elem, 0);
            g_free(elem);
            break;
        }
        // take_front works on this copy, which leaves the element's own list as it was popped for
        // the later push or detach.
        std::vector<struct iovec> out(elem->out_sg, elem->out_sg + elem->out_num);
        VirtioCryptoOpCtrlReq ctrl;
        if (!take_front(out, &ctrl, sizeof(ctrl))) {
            virtio_device_error(vdev, "virtio-crypto request ctrl_hdr too short");
            virtqueue_detach(vq, elem, 0);
            g_free(elem);
            break;
        }
        switch (ctrl.header.opcode) {
        case VIRTIO_CRYPTO_CIPHER_CREATE_SESSION: {
            int64_t r = create_sym_session(vcrypto, ctrl.body, ctrl.header.queue_id,
                                           ctrl.header.opcode, out);
            // The virtio error has been raised already, so the element is dropped without a reply.
            // Every other result, failures included, is answered.
            if (r == BAD_GUEST_DATA) {
                virtqueue_detach(vq, elem, 0);
            } else {
                answer_session(vcrypto, vq, elem, r);
            }
            break;
        }
        case VIRTIO_CRYPTO_CIPHER_DESTROY_SESSION:
        case VIRTIO_CRYPTO_HASH_DESTROY_SESSION:
        case VIRTIO_CRYPTO_MAC_DESTROY_SESSION:
        case VIRTIO_CRYPTO_AEAD_DESTROY_SESSION:
            destroy_session(vcrypto, vq, elem, ctrl);
            break;
        default:
            error_report("virtio-crypto unsupported ctrl opcode: %d", int(ctrl.header.opcode));
            answer_session(vcrypto, vq, elem, -VIRTIO_CRYPTO_NOTSUPP);
            break;
        }
        // Reached after each opcode, since the breaks inside the switch leave only the switch. The
        // two early exits above free the element themselves.
        g_free(elem);
    }
}

// ---- Data queues ----

void free_request(VirtioCryptoReq *req)
{
    // Null for requests refused before their block was built.
    if (req->op_info) {
        // No key stream or data is left in freed memory.
        memset(req->op_info, 0, req->op_size);
        g_free(req->op_info);
    }
    g_free(req->in_iov);
    g_free(req);
}

// Finishes a request without freeing it. For REQ_NONE or a failed operation only the status byte
// is written; otherwise the output goes first, then the status, then the push that shows both to
// the guest.
void req_complete(VirtioCryptoReq *req, uint8_t status)
{
    VirtioCrypto *vcrypto = req->vcrypto;
    VirtioDevice *vdev = &vcrypto->parent_obj;
    CryptodevSymOpInfo *op = req->op_info;
    if (req->kind == REQ_SYM && status == VIRTIO_CRYPTO_OK) {
        // Local copies, because iov_discard_front moves the pointer, and free_request still needs
        // the start of the array in req->in_iov.
        struct iovec *iov = req->in_iov;
        unsigned num = req->in_num;
        // The output is as long as the input, so src_len bytes are copied even when the guest
        // offered a larger destination.
        if (iov_from_buf(iov, num, 0, op->dst, op->src_len) != op->src_len) {
            virtio_device_error(vdev, "virtio-crypto dest data incorrect");
        } else {
            // The digest follows directly after the src_len output bytes, not after dst_len.
            iov_discard_front(&iov, &num, op->src_len);
            if (op->op_type == VIRTIO_CRYPTO_SYM_OP_ALGORITHM_CHAINING &&
                iov_from_buf(iov, num, 0, op->digest_result, op->digest_result_len) !=
                    op->digest_result_len) {
                virtio_device_error(vdev, "virtio-crypto digest result incorrect");
            }
        }
    }
    *req->status = status;
    virtqueue_push(req->vq, &req->elem, unsigned(req->in_len));
    virtio_notify(vdev, req->vq);
}

// Lengths and offsets as the guest sent them. A plain cipher request fills only iv, src and dst;
// the others stay 0, which lets both types share the checks and the layout.
struct SymLengths {
    uint32_t iv, aad, src, dst, hash_result;
    uint32_t cipher_start, len_to_cipher, hash_start, len_to_hash;
};

// The operation record, or null with *status: BAD_GUEST_DATA after a
// virtio error, or ERR for a request refused without breaking the device.
CryptodevSymOpInfo *sym_op_helper(VirtioCryptoReq *req, const uint8_t *body, uint8_t op_type,
                                  std::vector<struct iovec> &out, int64_t *status)
{
    VirtioCrypto *vcrypto = req->vcrypto;
    VirtioDevice *vdev = &vcrypto->parent_obj;
    SymLengths l{};
    l.iv = ld32(body);
    l.src = ld32(body + 4);
    l.dst = ld32(body + 8);
    if (op_type == VIRTIO_CRYPTO_SYM_OP_ALGORITHM_CHAINING) {
        l.cipher_start = ld32(body + 12);
        l.len_to_cipher = ld32(body + 16);
        l.hash_start = ld32(body + 20);
        l.len_to_hash = ld32(body + 24);
        l.aad = ld32(body + 28);
        l.hash_result = ld32(body + 32);
    }
    // Summed in 64 bits: in 32 bits, 0xFFFFFFFF plus 2 would come out as 1 and slip under the
    // limit.
    uint64_t total = uint64_t(l.iv) + l.aad + l.src + l.dst + l.hash_result;
    if (total > vcrypto->conf.max_size) {
        virtio_device_error(vdev, "virtio-crypto too big length");
        *status = BAD_GUEST_DATA;
        return nullptr;
    }
    // The guest's buffers must hold what the lengths promise before the
    // block is allocated from them.
    uint64_t readable = iov_size(out.data(), unsigned(out.size()));
    // The needs are cumulative, since the parts lie one after another: an iv of 16 and a source of
    // 64 without extra data need 16, 16 and 80 bytes. The first row that falls short picks the
    // message.
    const struct {
        uint64_t need;
        const char *msg;
    } reads[] = {
        {uint64_t(l.iv), "virtio-crypto iv incorrect"},
        {uint64_t(l.iv) + l.aad, "virtio-crypto additional auth data incorrect"},
        {uint64_t(l.iv) + l.aad + l.src, "virtio-crypto source data incorrect"},
    };
    for (const auto &r : reads) {
        if (readable < r.need) {
            virtio_device_error(vdev, "%s", r.msg);
            *status = BAD_GUEST_DATA;
            return nullptr;
        }
    }
    // The extra byte is the status. A destination of 64 with a digest of 32 needs 97 writable
    // bytes across this test and the next.
    if (req->in_len < uint64_t(l.dst) + 1) {
        virtio_device_error(vdev, "virtio-crypto dest data incorrect");
        *status = BAD_GUEST_DATA;
        return nullptr;
    }
    if (req->in_len < uint64_t(l.dst) + l.hash_result + 1) {
        virtio_device_error(vdev, "virtio-crypto digest result incorrect");
        *status = BAD_GUEST_DATA;
        return nullptr;
    }
    // The cipher writes src bytes into the destination area.
    if (l.src > l.dst) {
        error_report("virtio-crypto src_len %u exceeds dst_len %u", l.src, l.dst);
        *status = -VIRTIO_CRYPTO_ERR;
        return nullptr;
    }
    size_t size = sizeof(CryptodevSymOpInfo) + total;
    // An allocation failure here yields null and an error status for this one request, where
    // g_malloc would end the process. Zeroed memory also leaves the pointers of absent parts null.
    auto *op = static_cast<CryptodevSymOpInfo *>(g_try_malloc0(size));
    if (!op) {
        error_report("virtio-crypto cannot allocate %zu bytes for a request", size);
        *status = -VIRTIO_CRYPTO_ERR;
        return nullptr;
    }
    req->op_size = size;
    op->iv_len = l.iv;
    op->src_len = l.src;
    op->dst_len = l.dst;
    op->aad_len = l.aad;
    op->digest_result_len = l.hash_result;
    op->hash_start_src_offset = l.hash_start;
    op->len_to_hash = l.len_to_hash;
    op->cipher_start_src_offset = l.cipher_start;
    op->len_to_cipher = l.len_to_cipher;
    op->op_type = op_type;
    // The parts are packed in the order iv, extra data, source, destination, digest. With an iv of
    // 16, source and destination of 64 each and a digest of 32, they start at 0, 16, 80 and 144,
    // filling 176 bytes.
    uint8_t *p = op->data;
    if (l.iv) {
        op->iv = p;
        // The result needs no test here or below, as the table of reads has shown that all three
        // parts are present.
        take_front(out, p, l.iv);
        p += l.iv;
    }
    if (l.aad) {
        op->aad_data = p;
        take_front(out, p, l.aad);
        p += l.aad;
    }
    if (l.src) {
        op->src = p;
        take_front(out, p, l.src);
        p += l.src;
    }
    op->dst = p;
    p += l.dst;
    if (l.hash_result) {
        op->digest_result = p;
    }
    return op;
}

// Negative when the element must be detached.
int handle_request(VirtioCryptoReq *req)
{
    // Returns 0 once the request has been completed, whatever its status. A negative result means
    // a virtio error was raised and nothing was pushed.
    VirtioCrypto *vcrypto = req->vcrypto;
    VirtioDevice *vdev = &vcrypto->parent_obj;
    VirtQueueElement *elem = &req->elem;
    if (elem->out_num < 1 || elem->in_num < 1) {
        virtio_device_error(vdev, "virtio-crypto dataq missing headers");
        return -1;
    }
    std::vector<struct iovec> out(elem->out_sg, elem->out_sg + elem->out_num);
    VirtioCryptoOpDataReq dreq;
    if (!take_front(out, &dreq, sizeof(dreq))) {
        virtio_device_error(vdev, "virtio-crypto request outhdr too short");
        return -1;
    }
    // The status occupies the very last writable byte, so the last buffer must not be empty.
    const struct iovec &last = elem->in_sg[elem->in_num - 1];
    if (last.iov_len < 1) {
        virtio_device_error(vdev, "virtio-crypto request inhdr too short");
        return -1;
    }
    req->in_len = iov_size(elem->in_sg, elem->in_num);
    req->status = static_cast<uint8_t *>(last.iov_base) + last.iov_len - 1;
    // A private copy, so that cutting the status byte off the last entry leaves the element's own
    // list untouched.
    req->in_iov = g_new(struct iovec, elem->in_num);
    memcpy(req->in_iov, elem->in_sg, sizeof(struct iovec) * elem->in_num);
    req->in_num = elem->in_num;
    req->in_iov[req->in_num - 1].iov_len--;

    if (dreq.header.opcode > VIRTIO_CRYPTO_CIPHER_DECRYPT) {
        error_report("virtio-crypto unsupported dataq opcode: %u", dreq.header.opcode);
        // kind is still REQ_NONE, so this writes the status alone and never looks at op_info.
        req_complete(req, VIRTIO_CRYPTO_NOTSUPP);
        return 0;
    }
    uint32_t op_type = ld32(dreq.body + 40);
    // Compared at full width before being narrowed to uint8_t for the helper; otherwise 0x101
    // would pass for 1.
    if (op_type != VIRTIO_CRYPTO_SYM_OP_CIPHER &&
        op_type != VIRTIO_CRYPTO_SYM_OP_ALGORITHM_CHAINING) {
        error_report("virtio-crypto unsupported cipher type");
        req_complete(req, VIRTIO_CRYPTO_NOTSUPP);
        return 0;
    }
    int64_t refusal = 0;
    CryptodevSymOpInfo *op = sym_op_helper(req, dreq.body, uint8_t(op_type), out, &refusal);
    if (!op) {
        if (refusal == BAD_GUEST_DATA) {
            return -1;
        }
        // The helper returns the status negated, so the sign is turned back for the guest.
        req_complete(req, uint8_t(-refusal));
        return 0;
    }
    op->session_id = dreq.header.session_id;
    // From here on free_request wipes and frees the block.
    req->op_info = op;
    req->kind = REQ_SYM;
    CryptodevBackendRequest breq{CRYPTODEV_BACKEND_ALG_SYM, op};
    Error *err = nullptr;
    int r = cryptodev_backend_crypto_operation(vcrypto->cryptodev, &breq,
                                               uint32_t(virtqueue_get_index(req->vq)), &err);
    uint8_t status = VIRTIO_CRYPTO_OK;
    if (r < 0) {
        // Back-end errors are taken as negated virtio status values and passed on to the guest.
        status = uint8_t(-r);
        report_backend_error(err, nullptr);
    }
    req_complete(req, status);
    return 0;
}

void handle_dataq_bh(VirtioDevice *vdev, VirtQueue *vq)
{
    VirtioCrypto *vcrypto = VIRTIO_CRYPTO(vdev);
    if (!runstate_is_running()) {
        return;
    }
    int queue_index = virtqueue_get_index(vq);
    // The control queue has the index max_queues, so this test keeps the lookup within the data
    // queues' array.
    if (queue_index < 0 || uint32_t(queue_index) >= vcrypto->max_queues) {
        return;
    }
    // Further kicks are of no use while the bottom half is pending; dataq_bh turns them on again
    // after draining.
    virtqueue_set_notification(vq, false);
    bh_schedule(vcrypto->vqs[queue_index].dataq_bh);
}

void dataq_bh(void *opaque)
{
    VirtioCryptoQueue *q = static_cast<VirtioCryptoQueue *>(opaque);
    VirtioDevice *vdev = &q->vcrypto->parent_obj;
    if (!runstate_is_running() || !(vdev->status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        return;
    }
    for (;;) {
        virtio_crypto_handle_dataq(vdev, q->dataq);
        // Kicks are enabled before the ring is tested again. A request added between the drain and
        // this line raised no kick, and only the second look finds it; testing first would leave
        // it waiting.
        virtqueue_set_notification(q->dataq, true);
        // A broken device pops nothing more, however full its ring.
        if (vdev->broken.load(std::memory_order_relaxed) || virtqueue_is_empty(q->dataq)) {
            break;
        }
        virtqueue_set_notification(q->dataq, false);
    }
}

// ---- Device operations ----

void device_realize(Device *dev, Error **errp)
{
    VirtioDevice *vdev = VIRTIO_DEVICE(dev);
    VirtioCrypto *vcrypto = VIRTIO_CRYPTO(dev);
    if (!vcrypto->conf.cryptodev) {
        error_set_generic(errp, "'cryptodev' parameter expects a valid object");
        return;
    }
    // A back-end serves one device at a time. The mark is set at the very end of this function, so
    // a failed realize leaves the back-end free for another.
    if (cryptodev_backend_is_used(vcrypto->conf.cryptodev)) {
        char *path = object_get_canonical_path_component(OBJECT(vcrypto->conf.cryptodev));
        error_set_generic(errp, "can't use already used cryptodev backend: %s", path);
        g_free(path);
        return;
    }
    vcrypto->cryptodev = vcrypto->conf.cryptodev;
    vcrypto->max_queues = std::max(vcrypto->cryptodev->conf.peers_queues, 1u);
    // The extra one is the control queue.
    if (vcrypto->max_queues + 1 > VIRTIO_MAX_QUEUES) {
        error_set_generic(errp,
                          "Invalid number of queues (= %u), must be a positive integer less "
                          "than %d.",
                          vcrypto->max_queues, VIRTIO_MAX_QUEUES);
        return;
    }
    virtio_init(vdev, "virtio-crypto", VIRTIO_ID_CRYPTO, vcrypto->config_size);
    // Each bottom half gets the address of its array entry, so the array must stay in place until
    // they are deleted.
    vcrypto->vqs = g_new0(VirtioCryptoQueue, vcrypto->max_queues);
    for (uint32_t i = 0; i < vcrypto->max_queues; i++) {
        vcrypto->vqs[i].dataq = virtio_queue_add(vdev, DATAQ_SIZE, handle_dataq_bh);
        vcrypto->vqs[i].dataq_bh = main_bh_new(dataq_bh, &vcrypto->vqs[i]);
        vcrypto->vqs[i].vcrypto = vcrypto;
    }
    // Added after the data queues, which gives it the index max_queues that device_unrealize and
    // handle_dataq_bh count on.
    vcrypto->ctrl_vq = virtio_queue_add(vdev, CTRLQ_SIZE, handle_ctrl);
    if (cryptodev_backend_is_ready(vcrypto->cryptodev)) {
        vcrypto->status |= VIRTIO_CRYPTO_S_HW_READY;
    } else {
        vcrypto->status &= ~VIRTIO_CRYPTO_S_HW_READY;
    }
    // A snapshot of the back-end's limits: get_config shows these copies to the guest, and the
    // request checks use the same ones.
    const CryptodevBackendConf &bc = vcrypto->cryptodev->conf;
    vcrypto->conf.crypto_services = bc.crypto_services;
    vcrypto->conf.cipher_algo_l = bc.cipher_algo_l;
    vcrypto->conf.cipher_algo_h = bc.cipher_algo_h;
    vcrypto->conf.hash_algo = bc.hash_algo;
    vcrypto->conf.mac_algo_l = bc.mac_algo_l;
    vcrypto->conf.mac_algo_h = bc.mac_algo_h;
    vcrypto->conf.aead_algo = bc.aead_algo;
    vcrypto->conf.max_cipher_key_len = bc.max_cipher_key_len;
    vcrypto->conf.max_auth_key_len = bc.max_auth_key_len;
    vcrypto->conf.max_size = bc.max_size;
    cryptodev_backend_set_used(vcrypto->cryptodev, true);
}

void device_unrealize(Device *dev, Error **)
{
    VirtioDevice *vdev = VIRTIO_DEVICE(dev);
    VirtioCrypto *vcrypto = VIRTIO_CRYPTO(dev);
    for (uint32_t i = 0; i < vcrypto->max_queues; i++) {
        virtio_queue_del(vdev, int(i));
        // Must happen before vqs is freed, since the bottom half points into it.
        bh_delete(vcrypto->vqs[i].dataq_bh);
    }
    virtio_queue_del(vdev, int(vcrypto->max_queues));
    g_free(vcrypto->vqs);
    vcrypto->vqs = nullptr;
    virtio_cleanup(vdev);
    cryptodev_backend_set_used(vcrypto->cryptodev, false);
}

uint64_t get_features(VirtioDevice *, uint64_t features, Error **)
{
    return features;
}

// The back-end may have come up or gone away since realize, so its readiness is looked up again.
void reset(VirtioDevice *vdev)
{
    VirtioCrypto *vcrypto = VIRTIO_CRYPTO(vdev);
    if (cryptodev_backend_is_ready(vcrypto->cryptodev)) {
        vcrypto->status |= VIRTIO_CRYPTO_S_HW_READY;
    } else {
        vcrypto->status &= ~VIRTIO_CRYPTO_S_HW_READY;
    }
}

void get_config(VirtioDevice *vdev, uint8_t *config)
{
    VirtioCrypto *c = VIRTIO_CRYPTO(vdev);
    // Zeroed, so any byte not assigned below reaches the guest as 0 and not as leftover stack
    // data.
    VirtioCryptoConfig cfg{};
    cfg.status = c->status;
    cfg.max_dataqueues = c->max_queues;
    cfg.crypto_services = c->conf.crypto_services;
    cfg.cipher_algo_l = c->conf.cipher_algo_l;
    cfg.cipher_algo_h = c->conf.cipher_algo_h;
    cfg.hash_algo = c->conf.hash_algo;
    cfg.mac_algo_l = c->conf.mac_algo_l;
    cfg.mac_algo_h = c->conf.mac_algo_h;
    cfg.aead_algo = c->conf.aead_algo;
    cfg.max_cipher_key_len = c->conf.max_cipher_key_len;
    cfg.max_auth_key_len = c->conf.max_auth_key_len;
    cfg.max_size = c->conf.max_size;
    memcpy(config, &cfg, c->config_size);
}

// A client of queue 0 with a kernel-side path would be started here; no
// back-end of this build offers one, so requests always run in the device.
void set_status(VirtioDevice *vdev, uint8_t)
{
    if (CryptodevBackend *b = VIRTIO_CRYPTO(vdev)->cryptodev) {
        cryptodev_get_vhost(b->conf.peers[0], b, 0);
    }
}

void instance_init(Object *obj)
{
    // Set at creation because realize passes it to virtio_init; get_config later copies the same
    // number of bytes.
    VIRTIO_CRYPTO(obj)->config_size = VIRTIO_CRYPTO_CONFIG_SIZE;
}

const VMStateField virtio_crypto_fields[] = {
    VMSTATE_VIRTIO_DEVICE,
    VMSTATE_END_OF_LIST(),
};

// Marked as not migratable: the fields hold only the common virtio state and nothing about open
// sessions.
const VMStateDescription vmstate_virtio_crypto = {
    .name = "virtio-crypto",
    .unmigratable = 1,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = virtio_crypto_fields,
};

const DeviceProperty virtio_crypto_properties[] = {
    DEFINE_PROP_LINK("cryptodev", VirtioCrypto, conf.cryptodev, TYPE_CRYPTODEV_BACKEND,
                     CryptodevBackend *),
    DEFINE_PROP_END_OF_LIST(),
};

void class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = reinterpret_cast<DeviceClass *>(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    dc->props = virtio_crypto_properties;
    dc->vmsd = &vmstate_virtio_crypto;
    dc->categories |= 1ul << DEVICE_CATEGORY_MISC;
    vdc->realize = device_realize;
    vdc->unrealize = device_unrealize;
    vdc->get_features = get_features;
    vdc->get_config = get_config;
    vdc->reset = reset;
    vdc->set_status = set_status;
}

const TypeRegistration virtio_crypto_info = {
    .name = TYPE_VIRTIO_CRYPTO,
    .parent = TYPE_VIRTIO_DEVICE,
    .instance_size = sizeof(VirtioCrypto),
    .instance_init = instance_init,
    .class_init = class_init,
};

void virtio_crypto_register_types()
{
    type_register_static(&virtio_crypto_info);
}

} // namespace

type_init(virtio_crypto_register_types)

void virtio_crypto_handle_dataq(VirtioDevice *vdev, VirtQueue *vq)
{
    VirtioCrypto *vcrypto = VIRTIO_CRYPTO(vdev);
    while (auto *req = static_cast<VirtioCryptoReq *>(virtqueue_pop(vq, sizeof(VirtioCryptoReq)))) {
        req->vcrypto = vcrypto;
        req->vq = vq;
        // These fields lie beyond the element that the pop fills in. free_request reads the two
        // pointers even after an early failure, so they must be null before handle_request runs.
        req->kind = REQ_NONE;
        req->op_info = nullptr;
        req->in_iov = nullptr;
        if (handle_request(req) < 0) {
            // Draining stops here because the device has just been put into its error state; the
            // element is detached before its memory goes.
            virtqueue_detach(vq, &req->elem, 0);
            free_request(req);
            break;
        }
        free_request(req);
    }
}
