// GLruCache.  A reader-writer lock guards the table and the recency list
// (newest first); a hit takes only the read lock unless it must move its
// key to the front, a miss takes the write lock and looks again before it
// loads.
#include "hw/xbox/nv2a/lru-cache.h"

// Caches loaded values by key and drops the least recently used entry when full. g_lru_cache_get
// looks a key up in the table and on a miss calls load and stores the result. The list holds the
// same key pointers as the table, and the table frees them if it was given a destroy function, so
// a key is unlinked before its single removal, while a full clear empties both under one write
// lock. The loader runs with the write lock held and must not call back into the same cache.
struct GLruCachePrivate {
    GRWLock lock;
    guint max_size;
    gboolean fast_get;
    GHashTable *table;
    GEqualFunc key_equal;
    GBoxedCopyFunc key_copy;
    // Keys, most recently used first; oldest is its last element.
    GList *newest;
    GList *oldest;
    GLruCacheLoadFunc load;
    gpointer user_data;
    GDestroyNotify user_destroy;
};

G_DEFINE_TYPE_WITH_PRIVATE(GLruCache, g_lru_cache, G_TYPE_OBJECT)

// glib's failed check, with the check's text as glib's C sources spell it.
#define CHECK_SELF(...)                                                                            \
    do {                                                                                           \
        if (G_UNLIKELY(!G_IS_LRU_CACHE(self))) {                                                   \
            g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, "G_IS_LRU_CACHE (self)");            \
            return __VA_ARGS__;                                                                    \
        }                                                                                          \
    } while (0)

namespace {

// Compares keys one by one from the newest, so the cost grows with the list. The caller must hold
// the lock; null means the key is not in the list.
GList *find_key(GLruCachePrivate *p, gpointer key)
{
    for (GList *l = p->newest; l; l = l->next) {
        if (p->key_equal(l->data, key)) {
            return l;
        }
    }
    return nullptr;
}

// Frees only the list node: the key stays valid for the caller to reinsert or to remove from the
// table. The test for oldest comes first because l is gone after the deletion; a list of one
// element ends with both ends null.
void unlink_element(GLruCachePrivate *p, GList *l)
{
    if (l == p->oldest) {
        p->oldest = l->prev;
    }
    p->newest = g_list_delete_link(p->newest, l);
}

// Under the write lock.
void evict_n(GLruCachePrivate *p, guint n)
{
    // Stops when the list runs empty, so n may exceed the number of entries.
    for (guint i = 0; i < n && p->oldest; i++) {
        GList *l = p->oldest;
        gpointer key = l->data;
        unlink_element(p, l);
        // Removal frees the stored key and its value.
        g_hash_table_remove(p->table, key);
    }
}

} // namespace

static void g_lru_cache_finalize(GObject *object)
{
    GLruCachePrivate *p = G_LRU_CACHE(object)->priv;
    if (p->user_data && p->user_destroy) {
        p->user_destroy(p->user_data);
    }
    // Frees the nodes alone; the keys go with the table below.
    g_list_free(p->newest);
    p->newest = p->oldest = nullptr;
    // The table is null if the object came from a bare g_object_new and not from g_lru_cache_new.
    if (p->table) {
        g_hash_table_destroy(p->table);
    }
    g_rw_lock_clear(&p->lock);
    G_OBJECT_CLASS(g_lru_cache_parent_class)->finalize(object);
}

static void g_lru_cache_class_init(GLruCacheClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = g_lru_cache_finalize;
}

static void g_lru_cache_init(GLruCache *self)
{
    self->priv = static_cast<GLruCachePrivate *>(g_lru_cache_get_instance_private(self));
    g_rw_lock_init(&self->priv->lock);
    self->priv->max_size = 1024;
    self->priv->fast_get = FALSE;
}

// The type arguments and the value copy function are ignored: a value is stored just as the loader
// returned it. With a key copy function the cache keeps its own copy of each key, which
// key_destroy_func must be able to free.
GLruCache *g_lru_cache_new(GType, GBoxedCopyFunc key_copy_func, GDestroyNotify key_destroy_func,
                           GType, GBoxedCopyFunc, GDestroyNotify value_destroy_func,
                           GHashFunc hash_func, GEqualFunc key_equal_func,
                           GLruCacheLoadFunc load_func, gpointer user_data,
                           GDestroyNotify user_destroy_func)
{
    auto *self = G_LRU_CACHE(g_object_new(G_TYPE_LRU_CACHE, nullptr));
    GLruCachePrivate *p = self->priv;
    p->table =
        g_hash_table_new_full(hash_func, key_equal_func, key_destroy_func, value_destroy_func);
    p->key_equal = key_equal_func;
    p->key_copy = key_copy_func;
    p->load = load_func;
    p->user_data = user_data;
    p->user_destroy = user_destroy_func;
    return self;
}

// With no copy or destroy functions the cache keeps the caller's key pointers, so a key must stay
// valid and unchanged while it is cached, and removal frees neither keys nor values.
GLruCache *g_lru_cache_new_basic(GHashFunc hash_func, GEqualFunc key_equal_func,
                                 GLruCacheLoadFunc load_func, gpointer user_data,
                                 GDestroyNotify user_destroy_func)
{
    return g_lru_cache_new(G_TYPE_NONE, nullptr, nullptr, G_TYPE_NONE, nullptr, nullptr, hash_func,
                           key_equal_func, load_func, user_data, user_destroy_func);
}

gpointer g_lru_cache_get(GLruCache *self, gpointer key, GError **error)
{
    CHECK_SELF(nullptr);
    GLruCachePrivate *p = self->priv;

    g_rw_lock_reader_lock(&p->lock);
    gpointer value = nullptr;
    gboolean hit = g_hash_table_lookup_extended(p->table, key, nullptr, &value);
    // While fast_get is set, hits leave the order alone and eviction goes by age in the list.
    // Otherwise the read lock is enough only when the key is already in front.
    if (hit && (p->fast_get || (p->newest && p->key_equal(p->newest->data, key)))) {
        g_rw_lock_reader_unlock(&p->lock);
        return value;
    }
    g_rw_lock_reader_unlock(&p->lock);

    // A GRWLock reader cannot turn into a writer, so the lock is dropped in between and the table
    // may have changed by now.
    g_rw_lock_writer_lock(&p->lock);
    gpointer stored_key = nullptr;
    if (g_hash_table_lookup_extended(p->table, key, &stored_key, &value)) {
        // A hit to refresh, or another thread's insertion meanwhile.  The
        // list holds the table's own key: found by identity, a hit
        // compares keys once however long the list.
        GList *l = g_list_find(p->newest, stored_key);
        // With keys A, B, C from newest to oldest, a hit on C steps oldest back to B and gives C,
        // A, B.
        if (l && l != p->newest) {
            gpointer stored = l->data;
            unlink_element(p, l);
            p->newest = g_list_prepend(p->newest, stored);
        }
        g_rw_lock_writer_unlock(&p->lock);
        return value;
    }
    // Room is made before loading: with a limit of 3 and 3 entries, the oldest goes even if the
    // load then fails.
    if (g_hash_table_size(p->table) >= p->max_size) {
        evict_n(p, 1);
    }
    GError *load_error = nullptr;
    value = p->load(key, p->user_data, &load_error);
    // A failed load is not cached. The caller gets the loader's return value along with the error,
    // and the next get for this key calls the loader again.
    if (load_error) {
        g_propagate_error(error, load_error);
        g_rw_lock_writer_unlock(&p->lock);
        return value;
    }
    gpointer stored = p->key_copy ? p->key_copy(key) : key;
    g_hash_table_insert(p->table, stored, value);
    p->newest = g_list_prepend(p->newest, stored);
    // Only an insertion into an empty list sets oldest; later keys go in front of it.
    if (!p->oldest) {
        p->oldest = p->newest;
    }
    g_rw_lock_writer_unlock(&p->lock);
    return value;
}

void g_lru_cache_evict(GLruCache *self, gpointer key)
{
    CHECK_SELF();
    GLruCachePrivate *p = self->priv;
    g_rw_lock_writer_lock(&p->lock);
    if (p->newest) {
        GList *l = find_key(p, key);
        if (l) {
            gpointer stored = l->data;
            // Unlinked first: the removal frees the stored key.
            unlink_element(p, l);
            g_hash_table_remove(p->table, stored);
        }
    }
    g_rw_lock_writer_unlock(&p->lock);
}

void g_lru_cache_clear(GLruCache *self)
{
    CHECK_SELF();
    GLruCachePrivate *p = self->priv;
    g_rw_lock_writer_lock(&p->lock);
    // Until the list is freed, its nodes may point at freed keys; that is harmless here because
    // g_list_free does not look at the data.
    g_hash_table_remove_all(p->table);
    g_list_free(p->newest);
    p->newest = p->oldest = nullptr;
    g_rw_lock_writer_unlock(&p->lock);
}

void g_lru_cache_set_max_size(GLruCache *self, guint max_size)
{
    CHECK_SELF();
    GLruCachePrivate *p = self->priv;
    g_rw_lock_writer_lock(&p->lock);
    guint old = p->max_size;
    p->max_size = max_size;
    // Tested first, since the unsigned difference would wrap when the limit grows.
    if (max_size < old) {
        evict_n(p, old - max_size);
    }
    g_rw_lock_writer_unlock(&p->lock);
}

guint g_lru_cache_get_max_size(GLruCache *self)
{
    // A failed check returns 4294967295, the largest guint, which cannot be mistaken for an empty
    // cache.
    CHECK_SELF(guint(-1));
    GLruCachePrivate *p = self->priv;
    g_rw_lock_reader_lock(&p->lock);
    guint n = p->max_size;
    g_rw_lock_reader_unlock(&p->lock);
    return n;
}

guint g_lru_cache_get_size(GLruCache *self)
{
    CHECK_SELF(guint(-1));
    GLruCachePrivate *p = self->priv;
    g_rw_lock_reader_lock(&p->lock);
    guint n = g_hash_table_size(p->table);
    g_rw_lock_reader_unlock(&p->lock);
    return n;
}

void g_lru_cache_set_fast_get(GLruCache *self, gboolean fast_get)
{
    CHECK_SELF();
    GLruCachePrivate *p = self->priv;
    g_rw_lock_writer_lock(&p->lock);
    p->fast_get = fast_get;
    g_rw_lock_writer_unlock(&p->lock);
}

gboolean g_lru_cache_get_fast_get(GLruCache *self)
{
    CHECK_SELF(FALSE);
    GLruCachePrivate *p = self->priv;
    g_rw_lock_reader_lock(&p->lock);
    gboolean f = p->fast_get;
    g_rw_lock_reader_unlock(&p->lock);
    return f;
}
