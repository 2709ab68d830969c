// Random-number back-ends: user-creatable objects that hand out random
// bytes asynchronously.  A consumer asks for a number of bytes and names a
// callback, which the back-end calls once with exactly that many.
#pragma once

#include "util/intrusive-list.h"
#include "zom/object.h"

#define TYPE_RNG_BACKEND "rng-backend"
#define RNG_BACKEND(obj) OBJECT_CHECK(RngBackend, (obj), TYPE_RNG_BACKEND)
#define RNG_BACKEND_GET_CLASS(obj) OBJECT_GET_CLASS(RngBackendClass, (obj), TYPE_RNG_BACKEND)
#define RNG_BACKEND_CLASS(klass) OBJECT_CLASS_CHECK(RngBackendClass, (klass), TYPE_RNG_BACKEND)

#define TYPE_RNG_EGD "rng-egd"
#define TYPE_RNG_RANDOM "rng-random"

// Called once the request is complete; the data is freed after it returns.
typedef void EntropyReceiveFunc(void *opaque, const void *data, size_t size);

struct RngRequest {
    EntropyReceiveFunc *receive_entropy;
    uint8_t *data;
    void *opaque;
    size_t offset;
    size_t size;
    IListLink<RngRequest> next;
};

struct RngBackend {
    Object parent;
    bool opened;
    // In the order they were made.
    IListHead<RngRequest> requests;
};

struct RngBackendClass {
    ObjectClass parent_class;
    void (*request_entropy)(RngBackend *s, RngRequest *req);
    void (*opened)(RngBackend *s, Error **errp);
};

void rng_backend_request_entropy(RngBackend *s, size_t size, EntropyReceiveFunc *receive_entropy,
                                 void *opaque);
// Removes the request from the queue and frees it.
void rng_backend_finalize_request(RngBackend *s, RngRequest *req);
