// Packet buffers, the ring buffers of TCP connections and the two output
// queues towards the guest.
//
// Buffers are recycled through the stack's free list; only the first
// MBUF_RECYCLED ever allocated are kept, later ones give their memory back.
// The output queues hold sessions (chains of one socket's packets): a run
// drains the fast (low-delay) queue and sends one packet of each batch
// session, so batch sessions share the link round robin.
#include "util/osdep.h"

#include "slirp-internal.h"
#include "util/main-loop.h"

void list_insert_after(SlirpLink *element, SlirpLink *after)
{
    element->next = after->next;
    element->prev = after;
    after->next->prev = element;
    after->next = element;
}

void list_unlink(SlirpLink *element)
{
    element->prev->next = element->next;
    element->next->prev = element->prev;
    element->next = element->prev = nullptr;
}

// ---- Packet buffers ----

void mbuf_init(Slirp *slirp)
{
    slirp_list_init(&slirp->m_freelist);
    slirp_list_init(&slirp->m_usedlist);
}

static void mbuf_release_list(SlirpLink *head)
{
    for (SlirpLink *l = head->next; l != head;) {
        mbuf *m = mbuf_of(l);
        l = l->next;
        if (m->flags & MBUF_EXT) {
            g_free(m->ext);
        }
        g_free(m);
    }
    slirp_list_init(head);
}

void mbuf_cleanup(Slirp *slirp)
{
    mbuf_release_list(&slirp->m_usedlist);
    mbuf_release_list(&slirp->m_freelist);
}

mbuf *mbuf_get(Slirp *slirp)
{
    mbuf *m;
    if (!slirp_list_empty(&slirp->m_freelist)) {
        m = mbuf_of(slirp->m_freelist.next);
        list_unlink(&m->link);
        m->flags = 0;
    } else {
        m = g_new(mbuf, 1);
        slirp->mbuf_alloced++;
        m->flags = slirp->mbuf_alloced > MBUF_RECYCLED ? MBUF_DOFREE : 0;
        m->slirp = slirp;
    }
    list_insert_after(&m->link, &slirp->m_usedlist);
    m->flags |= MBUF_USEDLIST;
    m->size = MBUF_INLINE_SIZE;
    m->data = m->dat;
    m->len = 0;
    m->next_pkt = m->prev_pkt = nullptr;
    m->so = nullptr;
    m->resolution_requested = false;
    m->expiration_date = MBUF_NO_DEADLINE;
    m->frag_hdr = nullptr;
    m->ext = nullptr;
    return m;
}

void mbuf_free(mbuf *m)
{
    if (!m) {
        return;
    }
    Slirp *slirp = m->slirp;
    if (m->flags & MBUF_USEDLIST) {
        list_unlink(&m->link);
        m->flags &= ~MBUF_USEDLIST;
    }
    if (m->flags & MBUF_EXT) {
        g_free(m->ext);
        m->ext = nullptr;
        m->flags &= ~MBUF_EXT;
    }
    if (m->flags & MBUF_DOFREE) {
        slirp->mbuf_alloced--;
        g_free(m);
        return;
    }
    if (m->flags & MBUF_FREELIST) {
        return;
    }
    list_insert_after(&m->link, &slirp->m_freelist);
    m->flags = MBUF_FREELIST;
}

void mbuf_grow(mbuf *m, int size)
{
    if (m->size > size) {
        return;
    }
    ptrdiff_t datasize = m->data - mbuf_start(m);
    if (m->flags & MBUF_EXT) {
        m->ext = static_cast<uint8_t *>(g_realloc(m->ext, size));
    } else {
        uint8_t *ext = static_cast<uint8_t *>(g_malloc(size));
        memcpy(ext, m->dat, m->size);
        m->ext = ext;
        m->flags |= MBUF_EXT;
    }
    m->data = m->ext + datasize;
    m->size = size;
}

void mbuf_cat(mbuf *m, mbuf *n)
{
    if (mbuf_room(m) < n->len) {
        int grow = m->size + 4096;
        int need = int(m->data - mbuf_start(m)) + m->len + n->len;
        mbuf_grow(m, grow > need ? grow : need);
    }
    memcpy(m->data + m->len, n->data, n->len);
    m->len += n->len;
    mbuf_free(n);
}

void mbuf_trim(mbuf *m, int len)
{
    if (!m) {
        return;
    }
    if (len >= 0) {
        m->data += len;
        m->len -= len;
    } else {
        m->len += len;
    }
}

int mbuf_copy_in(mbuf *dst, mbuf *src, int offset, int len)
{
    if (mbuf_room(dst) < len) {
        return -1;
    }
    memcpy(dst->data + dst->len, src->data + offset, len);
    dst->len += len;
    return 0;
}

mbuf *mbuf_from_data(Slirp *slirp, const void *addr)
{
    auto *p = static_cast<const uint8_t *>(addr);
    for (SlirpLink *l = slirp->m_usedlist.next; l != &slirp->m_usedlist; l = l->next) {
        mbuf *m = mbuf_of(l);
        uint8_t *start = mbuf_start(m);
        if (p >= start && p < start + m->size) {
            return m;
        }
    }
    return nullptr;
}

// ---- Ring buffers ----

void sbuf_reserve(sbuf *sb, int size)
{
    if (sb->sb_data && sb->sb_datalen == uint32_t(size)) {
        return;
    }
    auto *data = static_cast<uint8_t *>(g_try_realloc(sb->sb_data, size));
    sb->sb_cc = 0;
    if (!data) {
        // The old storage stays owned; a buffer of size 0 refuses data.
        sb->sb_datalen = 0;
        sb->sb_wptr = sb->sb_rptr = sb->sb_data;
        return;
    }
    // The storage is saved whole with a connection: no stale heap bytes.
    memset(data, 0, size);
    sb->sb_data = sb->sb_wptr = sb->sb_rptr = data;
    sb->sb_datalen = size;
}

void sbuf_free(sbuf *sb)
{
    g_free(sb->sb_data);
    sb->sb_data = sb->sb_wptr = sb->sb_rptr = nullptr;
    sb->sb_datalen = sb->sb_cc = 0;
}

void sbuf_drop(sbuf *sb, int num)
{
    uint32_t limit = sb->sb_datalen / 2;
    uint32_t before = sb->sb_cc;
    if (num < 0) {
        return;
    }
    if (uint32_t(num) > sb->sb_cc) {
        num = int(sb->sb_cc);
    }
    sb->sb_cc -= num;
    sb->sb_rptr += num;
    if (sb->sb_rptr >= sb->sb_data + sb->sb_datalen) {
        sb->sb_rptr -= sb->sb_datalen;
    }
    if (before >= limit && sb->sb_cc < limit) {
        // The socket may be polled for reading again.
        zyva_notify_event();
    }
}

void sbuf_put(sbuf *sb, mbuf *m)
{
    uint32_t space = sb->sb_datalen - sb->sb_cc;
    uint32_t len = uint32_t(m->len) < space ? uint32_t(m->len) : space;
    uint8_t *end = sb->sb_data + sb->sb_datalen;
    uint32_t copied = 0;
    while (copied < len) {
        uint8_t *limit = sb->sb_wptr < sb->sb_rptr ? sb->sb_rptr : end;
        uint32_t n = uint32_t(limit - sb->sb_wptr);
        if (n == 0) {
            // Write pointer at the end with room at the start.
            sb->sb_wptr = sb->sb_data;
            continue;
        }
        if (n > len - copied) {
            n = len - copied;
        }
        memcpy(sb->sb_wptr, m->data + copied, n);
        copied += n;
        sb->sb_wptr += n;
        if (sb->sb_wptr >= end) {
            sb->sb_wptr = sb->sb_data;
        }
    }
    sb->sb_cc += copied;
}

void sbuf_copy(sbuf *sb, int off, int len, uint8_t *to)
{
    uint8_t *from = sb->sb_rptr + off;
    uint8_t *end = sb->sb_data + sb->sb_datalen;
    if (from >= end) {
        from -= sb->sb_datalen;
    }
    int first = int(end - from);
    if (first > len) {
        first = len;
    }
    memcpy(to, from, first);
    if (len > first) {
        memcpy(to + first, sb->sb_data, len - first);
    }
}

void sbuf_append(SlirpSocket *so, mbuf *m)
{
    if (m->len <= 0) {
        mbuf_free(m);
        return;
    }
    if (so->so_urgc) {
        sbuf_put(&so->so_rcv, m);
        mbuf_free(m);
        socket_send_urgent(so);
        return;
    }
    ssize_t ret = 0;
    if (!so->so_rcv.sb_cc) {
        ret = socket_send(so, m->data, m->len, 0);
    }
    if (ret <= 0) {
        // Behind what is already queued, so the byte order is kept.
        sbuf_put(&so->so_rcv, m);
    } else if (ret != m->len) {
        mbuf_trim(m, int(ret));
        sbuf_put(&so->so_rcv, m);
    }
    mbuf_free(m);
}

// ---- Output queues ----

void if_queues_init(Slirp *slirp)
{
    slirp_list_init(&slirp->if_fastq);
    slirp_list_init(&slirp->if_batchq);
}

static void if_session_init(mbuf *m)
{
    m->next_pkt = m->prev_pkt = m;
}

static void if_session_insert(mbuf *m, mbuf *after)
{
    m->next_pkt = after->next_pkt;
    m->prev_pkt = after;
    after->next_pkt->prev_pkt = m;
    after->next_pkt = m;
}

static void if_session_remove(mbuf *m)
{
    m->prev_pkt->next_pkt = m->next_pkt;
    m->next_pkt->prev_pkt = m->prev_pkt;
    m->next_pkt = m->prev_pkt = nullptr;
}

void if_output(SlirpSocket *so, mbuf *ifm)
{
    Slirp *slirp = ifm->slirp;
    if (ifm->flags & MBUF_USEDLIST) {
        list_unlink(&ifm->link);
        ifm->flags &= ~MBUF_USEDLIST;
    }
    ifm->so = so;

    mbuf *session = nullptr;
    if (so) {
        for (SlirpLink *l = slirp->if_batchq.prev; l != &slirp->if_batchq; l = l->prev) {
            if (mbuf_of(l)->so == so) {
                session = mbuf_of(l);
                break;
            }
        }
    }
    if (session) {
        if_session_insert(ifm, session->prev_pkt);
    } else if (so && (so->so_iptos & IPTOS_LOWDELAY)) {
        SlirpLink *last = slirp->if_fastq.prev;
        if (last != &slirp->if_fastq && mbuf_of(last)->so == so) {
            if_session_insert(ifm, mbuf_of(last)->prev_pkt);
        } else {
            if_session_init(ifm);
            list_insert_after(&ifm->link, slirp->if_fastq.prev);
        }
    } else {
        if_session_init(ifm);
        list_insert_after(&ifm->link, slirp->if_batchq.prev);
    }

    if (so) {
        so->so_queued++;
        so->so_nqueued++;
        if (so->so_nqueued >= 6 && (so->so_nqueued - so->so_queued) >= 3) {
            // The session's head is the one linked in a queue: move it to
            // the front of the batch queue.
            mbuf *head = ifm;
            while (!head->link.next) {
                head = head->prev_pkt;
            }
            list_unlink(&head->link);
            list_insert_after(&head->link, &slirp->if_batchq);
        }
    }
    if_start(slirp);
}

void if_start(Slirp *slirp)
{
    uint64_t now = uint64_t(slirp_clock_ms()) * 1000000u;
    if (slirp->if_start_busy) {
        return;
    }
    slirp->if_start_busy = true;

    mbuf *batch_head =
        slirp_list_empty(&slirp->if_batchq) ? nullptr : mbuf_of(slirp->if_batchq.next);
    bool from_batchq;
    mbuf *next;
    if (!slirp_list_empty(&slirp->if_fastq)) {
        next = mbuf_of(slirp->if_fastq.next);
        from_batchq = false;
    } else {
        next = batch_head;
        from_batchq = true;
    }

    while (next) {
        mbuf *ifm = next;
        bool on_fastq = !from_batchq;
        SlirpLink *head = on_fastq ? &slirp->if_fastq : &slirp->if_batchq;
        if (ifm->link.next == head) {
            // The end of the fast queue leads to the batch sessions noted
            // above; the end of the batch queue ends the run.
            next = on_fastq ? batch_head : nullptr;
            from_batchq = true;
        } else {
            next = mbuf_of(ifm->link.next);
        }

        if (ifm->expiration_date >= now && !if_encap(slirp, ifm)) {
            // Waiting for address resolution: it stays where it is.
            continue;
        }

        // Finished or expired: it leaves the queue, and its session's next
        // packet takes its place.
        SlirpLink *prev = ifm->link.prev;
        list_unlink(&ifm->link);
        if (ifm->next_pkt != ifm) {
            mbuf *follow = ifm->next_pkt;
            list_insert_after(&follow->link, prev);
            if_session_remove(ifm);
            if (on_fastq) {
                next = follow;
                from_batchq = false;
            }
        } else {
            ifm->next_pkt = ifm->prev_pkt = nullptr;
        }
        if (ifm->so && --ifm->so->so_queued == 0) {
            ifm->so->so_nqueued = 0;
        }
        mbuf_free(ifm);
    }
    slirp->if_start_busy = false;
}
