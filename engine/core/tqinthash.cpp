// A hash from text keys to integers with separate chaining, newest first.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/internal.hpp"

// Maps text keys to integers through a fixed array of nrow chains that is never resized.
// Insertion, lookup and removal pick the chain with the same bucket function, so nrow must not
// change while entries exist. The table owns its key copies, nodes and array, all taken from
// xmalloc, so it must be deleted while the memory monitor still exists.
tqinthash* tq_new_tqinthash(int nrow) {
  if (nrow <= 0) tq_fail("tq_new_tqinthash():", "Invalid value %d for input argument nrow\n", nrow);
  tqinthash* h = tq_new_record<tqinthash>("pnp_hash");
  h->nrow = nrow;
  h->nentry = 0;
  h->table = static_cast<tqinthash_node**>(
      xmalloc(static_cast<std::size_t>(nrow) * sizeof(tqinthash_node*), "pnp_tab"));
  for (int i = 0; i < nrow; ++i) h->table[i] = nullptr;
  return h;
}

void tq_delete_tqinthash(tqinthash* h) {
  if (!h) return;
  if (h->table) {
    for (int i = 0; i < h->nrow; ++i) {
      tqinthash_node* n = h->table[i];
      while (n) {
        // The successor is read first because n is gone after xfree.
        tqinthash_node* next = n->next;
        xfree(n->key);
        xfree(n);
        n = next;
      }
    }
    xfree(h->table);
  }
  tq_delete_record(h);
}

// Multiplies by 31 and adds each byte, wrapping at 32 bits: "C1" gives 67 * 31 + 49 = 2126, so
// bucket 26 when nrow is 100. The signed char cast gives bytes above 127 the same bucket whether
// plain char is signed or not.
int tq_inthash_bucket_of(const tqinthash* h, const char* key) {
  std::uint32_t v = 0;
  for (const char* p = key; *p; ++p)
    v = v * 31u +
        static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*p)));
  return static_cast<int>(v % static_cast<std::uint32_t>(h->nrow));
}

// Does not look for an existing key: a repeat hides the older entry, and both count in the
// returned total.
int tq_insert_tqinthash_kv(tqinthash* h, const char* key, int value) {
  tq_need(h,
          "tq_insert_tqinthash_kv():", "the hash table for atom form factor does not exist yet\n");
  std::size_t n = std::strlen(key) + 1;
  char* k = static_cast<char*>(xmalloc(n, "pipk_key"));
  std::memcpy(k, key, n);
  auto* node = static_cast<tqinthash_node*>(xmalloc(sizeof(tqinthash_node), "pipk_list"));
  node->key = k;
  node->value = value;
  int b = tq_inthash_bucket_of(h, key);
  node->next = h->table[b];
  h->table[b] = node;
  return ++h->nentry;
}

namespace {
tqinthash_node* find(const tqinthash* h, const char* key) {
  if (!h || !h->table) return nullptr;
  for (tqinthash_node* n = h->table[tq_inthash_bucket_of(h, key)]; n; n = n->next)
    if (std::strcmp(n->key, key) == 0) return n;
  return nullptr;
}
}  // namespace

// Returns 0 and leaves *out untouched when the key is absent.
int tq_get_tqinthash_value(const tqinthash* h, const char* key, int* out) {
  tqinthash_node* n = find(h, key);
  if (!n) return 0;
  *out = n->value;
  return 1;
}

int tq_tqinthash_has_key(const tqinthash* h, const char* key) {
  return find(h, key) ? 1 : 0;
}

// Removes only the newest entry for the key, so an older duplicate becomes visible again.
int tq_remove_tqinthash_kv(tqinthash* h, const char* key) {
  if (!h || !h->table) return 0;
  tqinthash_node** link = &h->table[tq_inthash_bucket_of(h, key)];
  // link addresses the pointer that leads to n, so the chain head needs no special case.
  for (tqinthash_node* n = *link; n; link = &n->next, n = n->next) {
    if (std::strcmp(n->key, key) != 0) continue;
    *link = n->next;
    xfree(n->key);
    xfree(n);
    --h->nentry;
    return 1;
  }
  return 0;
}

int tq_get_tqinthash_node_value(const tqinthash_node* node) {
  return node ? node->value : 0;
}

void tq_print_tqinthash(const tqinthash* h) {
  if (!h || !h->table) return;
  std::printf("The hashtable has %d elements \n", h->nentry);
  for (int i = 0; i < h->nrow; ++i)
    for (const tqinthash_node* n = h->table[i]; n; n = n->next)
      std::printf("%4s    %d   \n", n->key, n->value);
}
