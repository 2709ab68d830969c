// GLruCache: a thread-safe hash table bounded by an entry count.  When
// full, a miss first forgets the least recently used entry; a miss calls
// the cache's load function for the value.  A GObject type ("GLruCache");
// calls on anything else warn (glib's failed check) and return the value
// of the function's comment.
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

#define G_TYPE_LRU_CACHE (g_lru_cache_get_type())
#define G_LRU_CACHE(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), G_TYPE_LRU_CACHE, GLruCache))
#define G_IS_LRU_CACHE(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), G_TYPE_LRU_CACHE))

struct GLruCachePrivate;

struct GLruCache {
    GObject parent_instance;
    GLruCachePrivate *priv;
};

struct GLruCacheClass {
    GObjectClass parent_class;
};

// Called on a miss; a value with *error set is returned but not stored.
typedef gpointer (*GLruCacheLoadFunc)(gpointer key, gpointer user_data, GError **error);

GType g_lru_cache_get_type(void);
// The key and value types and the value copy function are not used.  Without
// a key copy function the cache keeps (and frees) the key given to the
// miss that stored it.
GLruCache *g_lru_cache_new(GType key_type, GBoxedCopyFunc key_copy_func,
                           GDestroyNotify key_destroy_func, GType value_type,
                           GBoxedCopyFunc value_copy_func, GDestroyNotify value_destroy_func,
                           GHashFunc hash_func, GEqualFunc key_equal_func,
                           GLruCacheLoadFunc load_func, gpointer user_data,
                           GDestroyNotify user_destroy_func);
GLruCache *g_lru_cache_new_basic(GHashFunc hash_func, GEqualFunc key_equal_func,
                                 GLruCacheLoadFunc load_func, gpointer user_data,
                                 GDestroyNotify user_destroy_func);
// The value (null).
gpointer g_lru_cache_get(GLruCache *self, gpointer key, GError **error);
void g_lru_cache_evict(GLruCache *self, gpointer key);
void g_lru_cache_clear(GLruCache *self);
// Shrinking evicts (old bound - new bound) entries.
void g_lru_cache_set_max_size(GLruCache *self, guint max_size);
// The bound (-1 as unsigned).
guint g_lru_cache_get_max_size(GLruCache *self);
// The number of entries (-1 as unsigned).
guint g_lru_cache_get_size(GLruCache *self);
void g_lru_cache_set_fast_get(GLruCache *self, gboolean fast_get);
// The flag (false).
gboolean g_lru_cache_get_fast_get(GLruCache *self);

G_END_DECLS
