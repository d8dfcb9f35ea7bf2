// The free-set and resolution-bin record: creator, destroyer and setters.
#include "core/containers.hpp"
#include "reflections/refl_internal.hpp"

namespace {

template <class T>
void release(T*& p) {
    if (p) xfree(p);
    p = nullptr;
}

tqcross* cross_or_fail(const char* name) {
    tqcross* c = tq_get_tqcross();
    if (!c) tq_refl_fatal(name, "tqcross object has not been created yet\n");
    return c;
}

} // namespace

void tq_new_tqcross() { tq_set_tqcross(tq_new_record<tqcross>("pnp_cr")); }

// The bin lists are released by the count they were made with, whatever
// `nbin` says now.
void tq_release_tqcross_bins(tqcross* c) {
    if (c->bin_refl) {
        for (int b = 0; b < c->nbin_alloc; ++b) release(c->bin_refl[b]);
        release(c->bin_refl);
    }
    c->nbin_alloc = 0;
    release(c->bin_range);
    release(c->bin_count);
    release(c->refl_bin);
    release(c->bin_r);
    release(c->bin_rfree);
}

void tq_delete_tqcross() {
    tqcross* c = tq_get_tqcross();
    if (!c) return;
    release(c->free);
    release(c->work);
    release(c->order);
    tq_release_tqcross_bins(c);
    tq_delete_record(c);
    tq_set_tqcross(nullptr);
}

void tq_set_tqcross_percent(double percent) { cross_or_fail("tq_set_tqcross_percent()")->percent = percent; }
void tq_set_tqcross_seed(int seed) { cross_or_fail("tq_set_tqcross_seed()")->seed = seed; }
void tq_set_tqcross_nbin(int nbin) { cross_or_fail("tq_set_tqcross_nbin()")->nbin = nbin; }
