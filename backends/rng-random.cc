// The host's random source as a random-number back-end: getrandom(2),
// completed from a bottom half so that callers see the same asynchronous
// order as with a daemon.
#include "util/osdep.h"

#include "sysemu/rng.h"

#include "block/aio.h"
#include "util/main-loop.h"

#include <cerrno>
#include <sys/random.h>

namespace {

struct RngRandom {
    RngBackend parent;
    BottomHalf *bh;
};

#define RNG_RANDOM(obj) OBJECT_CHECK(RngRandom, (obj), TYPE_RNG_RANDOM)

bool fill(uint8_t *buf, size_t size)
{
    for (size_t done = 0; done < size;) {
        ssize_t n = getrandom(buf + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += size_t(n);
    }
    return true;
}

void complete_requests(void *opaque)
{
    RngBackend *b = static_cast<RngBackend *>(opaque);
    while (RngRequest *req = b->requests.first) {
        if (!fill(req->data, req->size)) {
            // The host source failed: the request stays pending.
            return;
        }
        req->receive_entropy(req->opaque, req->data, req->size);
        rng_backend_finalize_request(b, req);
    }
}

void request_entropy(RngBackend *b, RngRequest *)
{
    bh_schedule(RNG_RANDOM(b)->bh);
}

void random_init(Object *obj)
{
    RngRandom *s = RNG_RANDOM(obj);
    s->bh = main_bh_new(complete_requests, s);
}

void random_finalize(Object *obj)
{
    bh_delete(RNG_RANDOM(obj)->bh);
}

void random_class_init(ObjectClass *klass, void *)
{
    RNG_BACKEND_CLASS(klass)->request_entropy = request_entropy;
}

const TypeRegistration random_info = {
    .name = TYPE_RNG_RANDOM,
    .parent = TYPE_RNG_BACKEND,
    .instance_size = sizeof(RngRandom),
    .instance_init = random_init,
    .instance_finalize = random_finalize,
    .class_init = random_class_init,
};

void register_types()
{
    type_register_static(&random_info);
}

} // namespace

type_init(register_types)
