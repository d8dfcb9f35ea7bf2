// Hash from atom-type name to form-factor table row. The container holds one
// for the rows of the 5-term file and one for the 2-term file.
#include "model/model.hpp"

#include <cstring>

#include "core/core.hpp"

namespace {
// Maps atom-type names to table rows with a fixed number of buckets, each a singly linked chain of
// nodes. Insertion and lookup pick the bucket with the same hash function, so a change to it or to
// nbucket after filling would make stored names unreachable. The table owns its nodes, and
// deletion releases them with it.
constexpr int kBuckets = 50;
}

tqatformfacthash* tq_new_tqatformfacthash() {
  tqatformfacthash* h = tq_new_record<tqatformfacthash>("pnp_fact");
  h->nbucket = kBuckets;
  h->buckets = static_cast<tqatformfacthash_node**>(
      xmalloc(sizeof(tqatformfacthash_node*) * kBuckets, "pnp_hash"));
  // Chains end at a null pointer, so each head must be null before the first insertion or walk.
  for (int i = 0; i < kBuckets; ++i) h->buckets[i] = nullptr;
  return h;
}

void tq_delete_tqatformfacthash(tqatformfacthash* hash) {
  if (!hash) return;
  if (hash->buckets) {
    for (int i = 0; i < hash->nbucket; ++i) {
      tqatformfacthash_node* n = hash->buckets[i];
      while (n) {
        // The link is read before its node is released.
        tqatformfacthash_node* next = n->next;
        tq_delete_record(n);
        n = next;
      }
    }
    xfree(hash->buckets);
  }
  tq_delete_record(hash);
}

// Multiplies by 31 and adds each character, wrapping at 32 bits; the unsigned remainder keeps the
// bucket in 0 to nbucket - 1. For "CA" and 50 buckets: 67 * 31 + 65 = 2142, bucket 42. The signed
// char cast gives the same result whether plain char is signed or not.
int tq_tqatformfacthash_bucket(const char* name, int nbucket) {
  std::uint32_t h = 0;
  for (const char* c = name; *c; ++c)
    h = h * 31u +
        static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*c)));
  return static_cast<int>(h % static_cast<std::uint32_t>(nbucket));
}

int tq_insert_tqatformfacthash_kv(tqatformfacthash* hash, const char* name, int row) {
  if (!hash || !hash->buckets || hash->nbucket <= 0)
    tq_fail("tq_insert_tqatformfacthash_kv():", "%s",
            "the hash table for atom form factor does not exist yet.\n");
  if (!name) name = "";
  tqatformfacthash_node* n = tq_new_record<tqatformfacthash_node>("pipk_tmp");
  std::strncpy(n->key, name, 4);
  n->key[4] = '\0';
  n->row = row;
  const int b = tq_tqatformfacthash_bucket(name, hash->nbucket);
  // Goes in at the head with no check for duplicates, so a name inserted twice is found with its
  // newest row.
  n->next = hash->buckets[b];
  hash->buckets[b] = n;
  return b;
}

// Returns 1 and writes the row on a match; otherwise returns 0 and leaves the row untouched.
int tq_get_tqatformfacthash_kv(tqatformfacthash* hash, const char* name, int* row) {
  if (!hash || !hash->buckets || hash->nbucket <= 0) {
    tq_warn("the hash table for atom form factor does not exist yet.");
    return 0;
  }
  if (!name) return 0;
  const int b = tq_tqatformfacthash_bucket(name, hash->nbucket);
  for (tqatformfacthash_node* n = hash->buckets[b]; n; n = n->next) {
    if (std::strcmp(n->key, name) == 0) {
      *row = n->row;
      return 1;
    }
  }
  return 0;
}

void tq_print_tqatformfacthash(tqatformfacthash* hash) {
  if (!hash || !hash->buckets) return;
  for (int i = 0; i < hash->nbucket; ++i)
    for (tqatformfacthash_node* n = hash->buckets[i]; n; n = n->next)
      std::printf("%4s    %d   \n", n->key, n->row);
}
