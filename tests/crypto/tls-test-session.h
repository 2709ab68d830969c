// Test support for TLS: a "tls-creds-test" credential type whose loading
// does nothing, and a pass-through session layer that carries plaintext as
// it is, with a two-byte handshake (the client sends 'C', the server
// answers 'S') so that both waits of a handshake happen on real sockets.
// A test installs the session table with zcrypto_tls_session_set_ops() and
// restores the build's own with a null table.
#pragma once

#include "util/osdep.h"

#include "crypto/tlscreds.h"
#include "crypto/tlssession.h"
#include "util/error.h"
#include "zom/object-interfaces.h"

#include <vector>

#define TYPE_TLS_CREDS_TEST "tls-creds-test"

struct ZCryptoTLSSession {
    CryptoTLSCredsEndpoint endpoint;
    ZCryptoTLSSessionWriteFunc writefunc;
    ZCryptoTLSSessionReadFunc readfunc;
    void *opaque;
    bool sent;
    bool received;
    // Statuses to report before the real handshake starts (for waits).
    std::vector<int> scripted;
    int status;
};

namespace tls_test {

// Statuses the next session reports first, one a step.
inline std::vector<int> &next_script()
{
    static std::vector<int> script;
    return script;
}

inline ZCryptoTLSSession *session_new(ZCryptoTLSCreds *, const char *, const char *,
                                      CryptoTLSCredsEndpoint endpoint, Error **)
{
    auto *s = new ZCryptoTLSSession{};
    s->endpoint = endpoint;
    s->scripted = next_script();
    next_script().clear();
    return s;
}

inline void session_free(ZCryptoTLSSession *s)
{
    delete s;
}

inline int ok(ZCryptoTLSSession *, Error **)
{
    return 0;
}

inline void set_callbacks(ZCryptoTLSSession *s, ZCryptoTLSSessionWriteFunc w,
                          ZCryptoTLSSessionReadFunc r, void *opaque)
{
    s->writefunc = w;
    s->readfunc = r;
    s->opaque = opaque;
}

inline ssize_t write(ZCryptoTLSSession *s, const char *buf, size_t len)
{
    return s->writefunc(buf, len, s->opaque);
}

inline ssize_t read(ZCryptoTLSSession *s, char *buf, size_t len)
{
    return s->readfunc(buf, len, s->opaque);
}

inline int handshake(ZCryptoTLSSession *s, Error **errp)
{
    if (!s->scripted.empty()) {
        s->status = s->scripted.front();
        s->scripted.erase(s->scripted.begin());
        return 0;
    }
    bool client = s->endpoint == CRYPTO_TLS_CREDS_ENDPOINT_CLIENT;
    char mine = client ? 'C' : 'S', theirs = client ? 'S' : 'C';
    // The client speaks first, the server answers.
    auto do_send = [&]() -> bool {
        if (s->sent) {
            return true;
        }
        ssize_t n = s->writefunc(&mine, 1, s->opaque);
        if (n == 1) {
            s->sent = true;
            return true;
        }
        return false;
    };
    auto do_recv = [&]() -> int {
        if (s->received) {
            return 1;
        }
        char c;
        ssize_t n = s->readfunc(&c, 1, s->opaque);
        if (n == 1 && c == theirs) {
            s->received = true;
            return 1;
        }
        if (n < 0 && errno == EAGAIN) {
            return 0;
        }
        return -1;
    };
    if (client && !do_send()) {
        s->status = ZCRYPTO_TLS_HANDSHAKE_SENDING;
        return 0;
    }
    int r = do_recv();
    if (r < 0) {
        error_set_generic(errp, "Test handshake failed");
        return -1;
    }
    if (r == 0) {
        s->status = ZCRYPTO_TLS_HANDSHAKE_RECVING;
        return 0;
    }
    if (!client && !do_send()) {
        s->status = ZCRYPTO_TLS_HANDSHAKE_SENDING;
        return 0;
    }
    s->status = ZCRYPTO_TLS_HANDSHAKE_COMPLETE;
    return 0;
}

inline int status(ZCryptoTLSSession *s)
{
    return s->status;
}

inline int key_size(ZCryptoTLSSession *, Error **)
{
    return 16;
}

inline char *peer_name(ZCryptoTLSSession *)
{
    return nullptr;
}

inline const ZCryptoTLSSessionOps ops = {
    .session_new = session_new,
    .session_free = session_free,
    .check_credentials = ok,
    .set_callbacks = set_callbacks,
    .write = write,
    .read = read,
    .handshake = handshake,
    .get_handshake_status = status,
    .get_key_size = key_size,
    .get_peer_name = peer_name,
};

inline void creds_class_init(ObjectClass *klass, void *)
{
    USER_CREATABLE_CLASS(klass)->complete = [](UserCreatable *, Error **) {};
}

inline const InterfaceRegistration creds_interfaces[] = {{TYPE_USER_CREATABLE}, {}};

inline const TypeRegistration creds_info = {
    .name = TYPE_TLS_CREDS_TEST,
    .parent = TYPE_ZCRYPTO_TLS_CREDS,
    .instance_size = sizeof(ZCryptoTLSCreds),
    .class_init = creds_class_init,
    .interfaces = creds_interfaces,
};

// Registers the credential type once; call after the program's types.
inline void register_creds()
{
    static bool done = (type_register_static(&creds_info), true);
    (void)done;
}

} // namespace tls_test
