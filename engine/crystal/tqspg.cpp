// The space-group record: creation, the user's SPGN/SYMP/SYMC input, the
// checker that completes the record from the database, the centric and
// epsilon tables of reflections, and the text form of operators.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crystal/cell_compare.hpp"
#include "crystal/crystal.hpp"
#include "crystal/int_rotation.hpp"

namespace {

void free_block(void* p) {
  if (p) xfree(p);
}

// Reference reflections of the twelve centric zones and of the twelve
// epsilon zones (the thirteenth epsilon zone is every reflection).
constexpr int kCentricRef[12][3] = {{0, 1, 2},   {1, 0, 2},   {1, 2, 0},   {1, 1, 10},
                                    {1, 10, 1},  {10, 1, 1},  {1, -1, 10}, {1, 10, -1},
                                    {10, 1, -1}, {-1, 2, 10}, {2, -1, 10}, {1, 4, 8}};
constexpr int kEpsilonRef[12][3] = {{1, 0, 0},  {0, 2, 0},  {0, 0, 2},  {1, 1, 0},
                                    {1, 0, 1},  {0, 1, 1},  {1, -1, 0}, {1, 0, -1},
                                    {0, 1, -1}, {-1, 2, 0}, {2, -1, 0}, {1, 1, 1}};

bool centric_zone_holds(int z, int h, int k, int l) {
  switch (z) {
    case 0:
      return h == 0;
    case 1:
      return k == 0;
    case 2:
      return l == 0;
    case 3:
      return h == k;
    case 4:
      return h == l;
    case 5:
      return k == l;
    case 6:
      return h + k == 0;
    case 7:
      return h + l == 0;
    case 8:
      return k + l == 0;
    case 9:
      return k + 2 * h == 0;
    case 10:
      return h + 2 * k == 0;
    default:
      return true;
  }
}

bool epsilon_zone_holds(int z, int h, int k, int l) {
  switch (z) {
    case 0:
      return 1000 * k + l == 0;
    case 1:
      return h + 1000 * l == 0;
    case 2:
      return h + 1000 * k == 0;
    case 3:
      return h + 1000 * l == k;
    case 4:
      return h + 1000 * k == l;
    case 5:
      return k + 1000 * h == l;
    case 6:
      return h + k + 1000 * l == 0;
    case 7:
      return h + 1000 * k + l == 0;
    case 8:
      return k + 1000 * h + l == 0;
    case 9:
      return k + 2 * h + 1000 * l == 0;
    case 10:
      return h + 2 * k + 1000 * l == 0;
    case 11:
      return h + 1000 * k - 1000 * l == l;
    default:
      return true;
  }
}

// (h, k, l) times the rotation part, each index truncated.
void transform_hkl(const double* m, const int* hkl, int* out) {
  for (int c = 0; c < 3; ++c)
    out[c] = static_cast<int>(hkl[0] * m[c] + hkl[1] * m[4 + c] + hkl[2] * m[8 + c]);
}

bool fixes(const double* m, const int* hkl) {
  int t[3];
  transform_hkl(m, hkl, t);
  return t[0] == hkl[0] && t[1] == hkl[1] && t[2] == hkl[2];
}

bool is_identity_rotation(const double* m) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (std::fabs(m[i * 4 + j] - (i == j ? 1.0 : 0.0)) > 1e-6) return false;
  return true;
}

void grow_user_list(tqspg* spg, int& capacity, int& count, std::vector<std::string>& list,
                    const char* text) {
  if (count >= capacity) {
    capacity = capacity == 0 ? spg->list_init_size : capacity + spg->list_step;
    list.reserve(capacity);
  }
  list.emplace_back(text ? text : "");
  ++count;
}

void print_mat4(const double* m) {
  for (int r = 0; r < 4; ++r)
    std::printf("%f %f %f %f \n", m[r * 4], m[r * 4 + 1], m[r * 4 + 2], m[r * 4 + 3]);
}

std::string group_text(const tq_space_group_view& in_force) {
  return in_force.number > 0 ? in_force.name + " (number " + std::to_string(in_force.number) + ")"
                             : std::string("the one of the operators given");
}

[[noreturn]] void refuse_with(const char* who, const std::string& force_text,
                              const std::string& asked_text) {
  tq_fail(who,
          " The space group in force is %s; this XCRY asks for %s. The space group is set "
          "once, by the first XCRY, and a later XCRY may only repeat it: run another group as "
          "a job of its own \n",
          force_text.c_str(), asked_text.c_str());
}

// The group a later XCRY names must be the one in force, in any spelling:
// the asymmetric unit, the reflections' symmetry and the grids were all set
// up for that group and are not made again, so another group stops here.
void refuse_another_group(const char* who, const tqspg& spg) {
  const std::string& asked = spg.user_spg_name;
  if (asked.empty() || tq_match_spg_name(asked.c_str(), spg.short_spg_name.c_str()) ||
      tq_match_spg_name(asked.c_str(), spg.full_spg_name.c_str()))
    return;
  const tq_space_group_view in_force = tq_space_group_in_force(spg);
  tq_space_group_view named;
  if (tq_find_spg_by_name("spgbase.dat", asked.c_str(), &named) &&
      tq_same_operator_set(in_force.operators, named.operators))
    return;
  const std::string force_text = group_text(in_force);
  const std::string asked_text =
      named.number > 0 ? "'" + asked + "' (" + named.name + ", number " +
                             std::to_string(named.number) + ")"
                       : "'" + asked + "'";
  refuse_with(who, force_text, asked_text);
}

// The operators a section gives by SYMP and SYMC lines (every centring times
// every primitive one; a list not given is the identity), which must be
// those of the group in force, as a group given by name must.
void refuse_other_operators(const char* who, const tqspg& spg) {
  if (spg.n_user_symop_prim == 0 && spg.n_user_symop_cent == 0) return;
  auto read = [&](const std::vector<std::string>& texts) {
    std::vector<std::array<double, 16>> mats;
    for (const std::string& text : texts) {
      std::array<double, 16> m{};
      tq_parse_spg_symm_oper(text.c_str(), m.data(), nullptr);
      mats.push_back(m);
    }
    if (mats.empty()) mats.push_back({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    return mats;
  };
  const auto cent = read(spg.user_symop_cent);
  const auto prim = read(spg.user_symop_prim);
  std::vector<tq_symop_rows> given;
  for (const auto& c : cent)
    for (const auto& p : prim) {
      double m[16];
      tq_mat4_multiply(m, c.data(), p.data());
      tq_wrap_oper_translation(m);
      tq_symop_rows op{};
      for (int i = 0; i < 12; ++i) op[static_cast<std::size_t>(i)] = m[i];
      given.push_back(op);
    }
  const tq_space_group_view in_force = tq_space_group_in_force(spg);
  if (tq_same_operator_set(in_force.operators, given)) return;
  tq_space_group_view found;
  const bool known = tq_find_spg_by_operators("spgbase.dat", given, &found);
  const std::string asked_text =
      "the operators of its SYMP and SYMC lines (" +
      (known ? found.name + ", number " + std::to_string(found.number)
             : std::string("no group of the database")) +
      ")";
  refuse_with(who, group_text(in_force), asked_text);
}

}  // namespace

void tq_new_tqspg() {
  tqspg* spg = tq_new_record<tqspg>("pnp_spg");
  tq_set_tqspg(spg);
}

void tq_delete_tqspg() {
  tqspg* spg = tq_get_tqspg();
  if (!spg) return;
  free_block(spg->symm_oper_matrix_prim);
  free_block(spg->symm_oper_matrix_cent);
  free_block(spg->symm_oper_matrix);
  free_block(spg->symm_oper_matrix_inv);
  free_block(spg->symm_oper_utran);
  free_block(spg->symm_oper_utran_inv);
  free_block(spg->tnx);
  free_block(spg->tny);
  free_block(spg->tnz);
  tq_set_tqspg(nullptr);
  tq_delete_record(spg);
}

void tq_set_tqspg_spgname(const char* name) {
  tqspg* spg = tq_need(tq_get_tqspg(),
                       " tq_set_tqspg_spgname():", " The tqspg object has not been created yet \n");
  spg->user_spg_name = name ? name : "";
}

void tq_insert_tqspg_symop_prim(const char* text) {
  tqspg* spg =
      tq_need(tq_get_tqspg(),
              " tq_insert_tqspg_symop_prim():", " tqspg object has not been created yet \n");
  grow_user_list(spg, spg->user_symop_prim_capacity, spg->n_user_symop_prim, spg->user_symop_prim,
                 text);
}

void tq_insert_tqspg_symop_cent(const char* text) {
  tqspg* spg =
      tq_need(tq_get_tqspg(),
              " tq_insert_tqspg_symop_cent():", " tqspg object has not been created yet \n");
  grow_user_list(spg, spg->user_symop_cent_capacity, spg->n_user_symop_cent, spg->user_symop_cent,
                 text);
}

int tq_run_tqspg_checker() {
  const char* who = "tq_run_tqspg_checker():";
  tqspg* spg = tq_need(tq_get_tqspg(), who, " The space group object has not been created yet \n");
  // SYMP and SYMC lines belong to the section that gives them: once checked
  // or used they are let go, so that a later section is judged by its own.
  auto let_go_operator_lines = [](tqspg* s) {
    s->user_symop_prim.clear();
    s->user_symop_cent.clear();
    s->n_user_symop_prim = s->n_user_symop_cent = 0;
  };
  if (spg->n_symm_opers > 0) {
    refuse_another_group(who, *spg);
    refuse_other_operators(who, *spg);
    let_go_operator_lines(spg);
    return 0;
  }
  const char* file = "spgbase.dat";
  if (spg->spg_id != 0) {
    tq_set_spg_by_number(file, spg->spg_id);
  } else if (!spg->user_spg_name.empty()) {
    tq_set_spg_by_name(file, spg->user_spg_name.c_str());
  } else if (spg->n_user_symop_prim > 0 && spg->n_user_symop_cent > 0) {
    tq_set_spg_by_symoper_strs(file, spg->n_user_symop_cent, spg->user_symop_cent.data(),
                               spg->n_user_symop_prim, spg->user_symop_prim.data());
  } else {
    tq_fail(who, " Failed to set up space group of the system. \n");
  }
  spg = tq_get_tqspg();
  let_go_operator_lines(spg);
  int n = spg->n_symm_opers;
  free_block(spg->symm_oper_utran);
  free_block(spg->symm_oper_utran_inv);
  spg->symm_oper_utran =
      static_cast<tq_mat6*>(xmalloc(tq_checked_bytes(n, sizeof(tq_mat6), who), "pnp_spgut"));
  spg->symm_oper_utran_inv =
      static_cast<tq_mat6*>(xmalloc(tq_checked_bytes(n, sizeof(tq_mat6), who), "pnp_spgut"));
  for (int k = 0; k < n; ++k) {
    double r[9];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) r[i * 3 + j] = spg->symm_oper_matrix[k][i * 4 + j];
    tq_calc_U_tran_matrix_rurt(r, spg->symm_oper_utran[k]);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) r[i * 3 + j] = spg->symm_oper_matrix_inv[k][i * 4 + j];
    tq_calc_U_tran_matrix_rurt(r, spg->symm_oper_utran_inv[k]);
  }
  tq_set_tqspg_centric_oper();
  tq_set_tqspg_epsilon_zone();
  return 0;
}

// ---------------------------------------------------------------------------
// Symmetry of reflections
// ---------------------------------------------------------------------------

void tq_set_tqspg_centric_oper() {
  tqspg* spg = tq_get_tqspg();
  if (!spg)
    tq_fail(" tq_set_tqspg_centric_oper():", " The tqspg object has not been created yet \n");
  for (int z = 0; z < 12; ++z) {
    spg->centric_oper[z] = -1;
    const int* ref = kCentricRef[z];
    for (int a = 0; a < spg->n_symm_opers; ++a) {
      int t[3];
      transform_hkl(spg->symm_oper_matrix[a], ref, t);
      if (t[0] == -ref[0] && t[1] == -ref[1] && t[2] == -ref[2]) {
        spg->centric_oper[z] = a;
        break;
      }
    }
  }
}

void tq_set_tqspg_epsilon_zone() {
  tqspg* spg = tq_get_tqspg();
  if (!spg)
    tq_fail(" tq_set_tqspg_epsilon_zone():", " The tqspg object has not been created yet \n");
  if (spg->n_symm_opers_prim > 0) {
    for (int z = 0; z < 12; ++z) {
      int count = 0;
      for (int a = 0; a < spg->n_symm_opers_prim; ++a)
        if (fixes(spg->symm_oper_matrix_prim[a], kEpsilonRef[z])) ++count;
      spg->epsilon_zone[z] = count > 1 ? count * spg->n_symm_opers_cent : 0;
    }
    spg->epsilon_zone[12] = spg->n_symm_opers_cent;
    return;
  }
  // Operators given without a primitive/centring split: count over the whole
  // list, where the pure translations play the part of the centring.
  int pure = 0;
  for (int a = 0; a < spg->n_symm_opers; ++a)
    if (is_identity_rotation(spg->symm_oper_matrix[a])) ++pure;
  for (int z = 0; z < 12; ++z) {
    int count = 0;
    for (int a = 0; a < spg->n_symm_opers; ++a)
      if (fixes(spg->symm_oper_matrix[a], kEpsilonRef[z])) ++count;
    spg->epsilon_zone[z] = count > pure ? count : 0;
  }
  spg->epsilon_zone[12] = pure;
}

// The zone tables only know the twelve lines and planes listed above: a
// reflection on a mirror or glide plane, or on a -4 or -6 axis, would get the
// general value. Every reflection but 000 is therefore answered from the
// operators themselves (the tables give the same value wherever they apply);
// 000 keeps the tables' answer.
int tq_calc_centric_ref(int h, int k, int l) {
  tqspg* spg = tq_need(tq_get_tqspg(),
                       "tq_calc_centric_ref():", " The tqspg object has not been created yet \n");
  if (h == 0 && k == 0 && l == 0) {
    for (int z = 0; z < 12; ++z)
      if (spg->centric_oper[z] >= 0 && centric_zone_holds(z, h, k, l)) return 1;
    return 0;
  }
  const int hkl[3] = {h, k, l};
  for (int a = 0; a < spg->n_symm_opers; ++a) {
    int t[3];
    transform_hkl(spg->symm_oper_matrix[a], hkl, t);
    if (t[0] == -h && t[1] == -k && t[2] == -l) return 1;
  }
  return 0;
}

int tq_calc_epsilon_ref(int h, int k, int l) {
  tqspg* spg = tq_need(tq_get_tqspg(),
                       "tq_calc_epsilon_ref():", " The tqspg object has not been created yet \n");
  if (h == 0 && k == 0 && l == 0) {
    for (int z = 0; z < 13; ++z)
      if (spg->epsilon_zone[z] > 0 && epsilon_zone_holds(z, h, k, l)) return spg->epsilon_zone[z];
    return 0;
  }
  const int hkl[3] = {h, k, l};
  int count = 0;
  for (int a = 0; a < spg->n_symm_opers; ++a)
    if (fixes(spg->symm_oper_matrix[a], hkl)) ++count;
  return count;
}

bool tq_int_rotation_of(const double* m, tq_int_rotation& r) {
  // Far beyond any rotation of a lattice (entries -1, 0 and 1 in the cell's
  // own axes, up to 2 in a centred one's): products with any index fit in
  // 64 bits.
  constexpr double kMostEntry = 64.0;
  bool whole = true;
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) {
      const double v = m[row * 4 + col];
      const double n = std::round(v);
      const bool fits = std::fabs(n) <= kMostEntry;
      r[3 * row + col] = fits ? static_cast<int>(n) : 0;
      whole = whole && fits && n == v;
    }
  return whole;
}

namespace {

// The operators' rotations in whole numbers; empty when an entry is not a
// whole number, for which the double road decides.
std::vector<tq_int_rotation> whole_rotations(const tqspg* spg) {
  std::vector<tq_int_rotation> out(static_cast<std::size_t>(spg->n_symm_opers));
  for (int a = 0; a < spg->n_symm_opers; ++a)
    if (!tq_int_rotation_of(spg->symm_oper_matrix[a], out[static_cast<std::size_t>(a)])) return {};
  return out;
}

// Calls f(t) for the image t = (h, k, l) r of (h, k, l) under each operator's
// rotation r, until f says to stop.
template <class F>
void for_images(const std::vector<tq_int_rotation>& rot, long long h, long long k, long long l,
                const F& f) {
  for (const tq_int_rotation& r : rot) {
    const long long t[3] = {h * r[0] + k * r[3] + l * r[6], h * r[1] + k * r[4] + l * r[7],
                            h * r[2] + k * r[5] + l * r[8]};
    if (!f(t)) return;
  }
}

// The value of each of n reflections into out: `fast` through the
// whole-number rotations, or `one` (the single reflection's call, with its
// zone rules) for 000 and when an operator is not whole numbers.
template <class T, class Fast, class One>
void for_reflections(const char* who, int n, const int* h, const int* k, const int* l, T* out,
                     const Fast& fast, const One& one) {
  tqspg* spg = tq_need(tq_get_tqspg(), who, " The tqspg object has not been created yet \n");
  const std::vector<tq_int_rotation> rot = whole_rotations(spg);
  // Each reflection on its own: side by side on the threads (neither road
  // stops the run once the group is known).
  tq_parallel_for(n, 8192, [&](long i0, long i1) {
    for (long i = i0; i < i1; ++i)
      out[i] = static_cast<T>(rot.empty() || (h[i] == 0 && k[i] == 0 && l[i] == 0)
                                  ? one(h[i], k[i], l[i])
                                  : fast(rot, h[i], k[i], l[i]));
  });
}

}  // namespace

void tq_calc_centric_refs(int n, const int* h, const int* k, const int* l, short* out) {
  for_reflections(
      "tq_calc_centric_ref():", n, h, k, l, out,
      [](const std::vector<tq_int_rotation>& rot, long long hh, long long kk, long long ll) {
        bool centric = false;
        for_images(rot, hh, kk, ll, [&](const long long* t) {
          centric = t[0] == -hh && t[1] == -kk && t[2] == -ll;
          return !centric;
        });
        return centric ? 1 : 0;
      },
      tq_calc_centric_ref);
}

void tq_calc_epsilon_refs(int n, const int* h, const int* k, const int* l, int* out) {
  for_reflections(
      "tq_calc_epsilon_ref():", n, h, k, l, out,
      [](const std::vector<tq_int_rotation>& rot, long long hh, long long kk, long long ll) {
        int count = 0;
        for_images(rot, hh, kk, ll, [&](const long long* t) {
          count += t[0] == hh && t[1] == kk && t[2] == ll;
          return true;
        });
        return count;
      },
      tq_calc_epsilon_ref);
}

// ---------------------------------------------------------------------------
// Operator text
// ---------------------------------------------------------------------------

int tq_get_string_oper_by_matrix_priv(const double* m, char* buf, std::size_t bufsize) {
  const char* who = "tq_get_string_oper_by_matrix_priv():";
  std::string out;
  for (int r = 0; r < 3; ++r) {
    bool written = false;
    for (int c = 0; c < 3; ++c) {
      long v = std::lround(m[r * 4 + c]);
      if (v == 0) continue;
      if (v < 0) {
        out += '-';
        v = -v;
      } else if (written) {
        out += '+';
      }
      if (v != 1) out += std::to_string(v);
      out += "xyz"[c];
      written = true;
    }
    double t = m[r * 4 + 3];
    if (std::fabs(t) > 1e-6) {
      out += t > 0 ? '+' : '-';
      double a = std::fabs(t);
      double f = a - std::floor(a);
      // Fractions n/d in lowest terms, d up to 16, ordered by n then d.
      bool matched = false;
      for (int num = 1; num < 16 && !matched; ++num)
        for (int d = 2; d <= 16 && !matched; ++d) {
          if (num >= d) continue;
          int g = num, h = d;
          while (h) {
            int tmp = g % h;
            g = h;
            h = tmp;
          }
          if (g != 1) continue;
          if (std::fabs(f - static_cast<double>(num) / d) < 1e-6) {
            out += std::to_string(num) + "/" + std::to_string(d);
            matched = true;
          }
        }
      if (!matched)
        tq_fail(who, "Translation %f of row %d is no fraction with a denominator up to 16\n", t, r);
    }
    if (r < 2) out += ',';
  }
  if (!buf || out.size() + 1 > bufsize)
    tq_fail(who, "Operator text %s does not fit its buffer of %zu characters\n", out.c_str(),
            bufsize);
  std::memcpy(buf, out.c_str(), out.size() + 1);
  return static_cast<int>(out.size());
}

void tq_get_z_value(int* z) {
  *z = 0;
}

void tq_get_space_group_name(std::string& buf, int* n) {
  tqspg* spg = tq_need(tq_get_tqspg(),
                       "tq_get_space_group_name():", "tqspg object has not been created yet \n");
  buf = spg->full_spg_name;
  if (buf.size() < 10) buf.append(10 - buf.size(), ' ');
  *n = 10;
}

void tq_print_tqspg() {
  tqspg* spg = tq_get_tqspg();
  if (!spg) return;
  std::printf("\n");
  std::printf("spg_id = %d\n", spg->spg_id);
  if (!spg->short_spg_name.empty())
    std::printf("short_spg_name = %s\n", spg->short_spg_name.c_str());
  if (!spg->full_spg_name.empty()) std::printf("full_spg_name = %s\n", spg->full_spg_name.c_str());
  if (!spg->schoenflies_name.empty())
    std::printf("schoenflies_name = %s\n", spg->schoenflies_name.c_str());
  if (!spg->short_pg_name.empty()) std::printf("short_pg_name = %s\n", spg->short_pg_name.c_str());
  if (!spg->crystal_system_name.empty())
    std::printf("crystal_system_name = %s\n", spg->crystal_system_name.c_str());
  std::printf("patterson_id = %d\n", spg->patterson_id);
  if (!spg->patterson_name.empty())
    std::printf("patterson_name = %s\n", spg->patterson_name.c_str());
  if (!spg->laue_name.empty()) std::printf("laue_name = %s\n", spg->laue_name.c_str());
  if (!spg->xyzasu_des.empty()) std::printf("xyzasu_des = %s\n", spg->xyzasu_des.c_str());
  if (!spg->hklasu_des.empty()) std::printf("hklasu_des = %s\n", spg->hklasu_des.c_str());
  std::printf("\n");
  std::printf("n_symm_opers_prim = %d\n", spg->n_symm_opers_prim);
  for (int i = 0; i < spg->n_symm_opers_prim; ++i) {
    if (!spg->symm_oper_string_prim[i].empty())
      std::printf("symm_oper_string_prim[%d] = %s\n", i, spg->symm_oper_string_prim[i].c_str());
    std::printf("Matrix:\n");
    print_mat4(spg->symm_oper_matrix_prim[i]);
    std::printf("\n");
  }
  std::printf("n_symm_opers_cent = %d\n", spg->n_symm_opers_cent);
  for (int i = 0; i < spg->n_symm_opers_cent; ++i) {
    if (!spg->symm_oper_string_cent[i].empty())
      std::printf("symm_oper_string_cent[%d] = %s\n", i, spg->symm_oper_string_cent[i].c_str());
    std::printf("Matrix:\n");
    print_mat4(spg->symm_oper_matrix_cent[i]);
    std::printf("\n");
  }
  std::printf("\n\n");
  std::printf("n_symm_opers= %d\n", spg->n_symm_opers);
  for (int k = 0; k < spg->n_symm_opers; ++k) {
    std::printf("Symmetric operation matrix: \n");
    print_mat4(spg->symm_oper_matrix[k]);
    std::printf("\n");
    std::printf("Inverse matrix: \n");
    print_mat4(spg->symm_oper_matrix_inv[k]);
    std::printf("\n\n");
  }
  std::fflush(stdout);
}
