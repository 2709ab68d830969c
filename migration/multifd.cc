// The multifd channel threads.
#include "util/osdep.h"

#include "migration/multifd.h"

#include "migration/migration.h"
#include "util/thread.h"

namespace {

struct MultiFDChannel {
    uint8_t id;
    char *name;
    ZyvaThread thread;
    ZyvaSemaphore sem;
    ZyvaMutex mutex;
    // Guarded by mutex.
    bool quit;
};

struct MultiFDChannels {
    MultiFDChannel *params;
    // Channels whose thread was started.
    int count;
};

// Null while no channels exist; channels_start sets it and channels_stop clears it again.
MultiFDChannels *multifd_send_state;
MultiFDChannels *multifd_recv_state;

void *multifd_channel_thread(void *opaque)
{
    auto *p = static_cast<MultiFDChannel *>(opaque);
    for (;;) {
        zyva_mutex_lock(&p->mutex);
        bool quit = p->quit;
        zyva_mutex_unlock(&p->mutex);
        if (quit) {
            break;
        }
        // A post made between the check above and this wait is kept by the semaphore, so the wait
        // returns at once and the next pass sees quit.
        zyva_sem_wait(&p->sem);
    }
    return nullptr;
}

void channels_start(MultiFDChannels **state, const char *name_fmt)
{
    // A second start keeps the running channels.
    if (!migrate_use_multifd() || *state) {
        return;
    }
    int n = migrate_multifd_channels();
    auto *s = new MultiFDChannels{new MultiFDChannel[n]{}, 0};
    for (int i = 0; i < n; i++) {
        MultiFDChannel *p = &s->params[i];
        zyva_mutex_init(&p->mutex);
        zyva_sem_init(&p->sem, 0);
        p->quit = false;
        p->id = uint8_t(i);
        p->name = g_strdup_printf(name_fmt, i);
        // Comes after the other set-up because the new thread uses the mutex and semaphore at
        // once. It keeps p, so the array must stay in place until the join.
        zyva_thread_create(&p->thread, p->name, multifd_channel_thread, p, ZYVA_THREAD_JOINABLE);
        s->count++;
    }
    *state = s;
}

void channels_stop(MultiFDChannels **state)
{
    MultiFDChannels *s = *state;
    if (!s) {
        return;
    }
    // Quit is set on all channels before the first join, so the threads wind down together.
    for (int i = 0; i < s->count; i++) {
        MultiFDChannel *p = &s->params[i];
        zyva_mutex_lock(&p->mutex);
        p->quit = true;
        zyva_sem_post(&p->sem);
        zyva_mutex_unlock(&p->mutex);
    }
    for (int i = 0; i < s->count; i++) {
        MultiFDChannel *p = &s->params[i];
        // Until this returns the thread may still touch its mutex or semaphore.
        zyva_thread_join(&p->thread);
        zyva_mutex_destroy(&p->mutex);
        zyva_sem_destroy(&p->sem);
        g_free(p->name);
    }
    delete[] s->params;
    delete s;
    *state = nullptr;
}

} // namespace

int multifd_send_start()
{
    channels_start(&multifd_send_state, "multifdsend_%d");
    return 0;
}

int multifd_send_stop()
{
    // Also reached from migrate_fd_cleanup when connecting failed before multifd_send_start; the
    // null state makes it a no-op.
    channels_stop(&multifd_send_state);
    return 0;
}

int multifd_recv_start()
{
    channels_start(&multifd_recv_state, "multifdrecv_%d");
    return 0;
}

int multifd_recv_stop()
{
    channels_stop(&multifd_recv_state);
    return 0;
}
