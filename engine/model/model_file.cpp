// Model files (PDB or mmCIF, gzip-compressed or not) read with gemmi into the
// plain per-chain atom lists that the XMOD reader checks and hands to the
// atom model. Every gemmi include of the engine stays in this file: it is the
// slowest file of the engine to compile.
//
// The mapping is the model tables' (tools/gen_model_table.py), so a file read
// here and its model table give the same engine model: the first model only;
// chain parts of one name merged, as gemmi's Python reader does by default;
// one piece per chain in file order; every altloc kept; coordinates, B,
// occupancy and the element's van der Waals radius as gemmi holds them; U
// from ANISOU (an atom is anisotropic when gemmi's U has a nonzero trace);
// the formal charge; the atomic number of the element (0 when unknown);
// water for HOH, WAT and DOD; ion for a one-atom residue that is not water.
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <gemmi/mmread.hpp>
#include <string>
#include <vector>

#include "model/model.hpp"

namespace {

// Decompressed text beyond this size is refused rather than held in memory:
// the largest deposited models are a few hundred megabytes.
constexpr std::size_t kMaxModelBytes = std::size_t{2} << 30;

bool is_gzip(const std::string& data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

bool read_bytes(const std::string& path, std::string& data, std::string& error) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    error = "it is a directory";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return false;
  }
  data.clear();
  char chunk[1 << 16];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    data.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (data.size() > kMaxModelBytes) {
      error = "it is larger than 2 GiB";
      return false;
    }
  }
  if (in.bad()) {
    error = "reading it failed";
    return false;
  }
  return true;
}

enum class text_kind { empty, pdb, mmcif, other };

// The kind of a coordinate text by its first word, as gemmi tells them apart:
// blank lines and "#" comment lines are skipped; "data_" starts an mmCIF
// file, "{" an mmJSON file (not read here), anything else is taken as PDB.
text_kind kind_of(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '#') {
      const std::size_t nl = text.find('\n', i);
      i = nl == std::string::npos ? text.size() : nl + 1;
    } else if (c == '{') {
      return text_kind::other;
    } else {
      std::string w = text.substr(i, 5);
      for (char& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return w == "data_" ? text_kind::mmcif : text_kind::pdb;
    }
  }
  return text_kind::empty;
}

// Inflates every gzip member of `in` (as zlib's own file reader does, bytes
// after the last member that do not start another member are ignored).
bool gunzip(const std::string& in, std::string& out, std::string& error) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {
    error = "the gzip decoder cannot start";
    return false;
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = 0;
  std::size_t fed = 0;
  out.clear();
  char chunk[1 << 16];
  bool ok = true;
  for (;;) {
    if (zs.avail_in == 0 && fed < in.size()) {
      const std::size_t n = std::min<std::size_t>(in.size() - fed, 1u << 30);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
      zs.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - zs.avail_out);
    if (out.size() > kMaxModelBytes) {
      error = "it is larger than 2 GiB uncompressed";
      ok = false;
      break;
    }
    if (rc == Z_STREAM_END) {
      const std::size_t left = zs.avail_in + (in.size() - fed);
      const std::size_t at = in.size() - left;
      if (left >= 2 && is_gzip(in.substr(at, 2))) {
        inflateReset(&zs);
        continue;
      }
      break;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && fed == in.size()) {
      error = "its gzip data ends too early (a truncated file?)";
    } else {
      error = std::string("its gzip data is corrupt (") + (zs.msg ? zs.msg : "inflate failed") +
              ")";
    }
    ok = false;
    break;
  }
  inflateEnd(&zs);
  return ok;
}

std::string atom_label(const gemmi::Chain& chain, const gemmi::Residue& res,
                       const gemmi::Atom& at) {
  std::string s = "atom " + at.name;
  if (at.altloc) s += std::string(" (altloc ") + at.altloc + ")";
  s += " of " + res.name + " " + res.seqid.str() + " in chain \"" + chain.name + "\"";
  if (at.serial > 0) s += ", serial " + std::to_string(at.serial);
  return s;
}

void take_chain(const gemmi::Chain& chain, tq_model_file_chain& out) {
  out.name = chain.name;
  for (const gemmi::Residue& res : chain.residues) {
    const bool water = res.name == "HOH" || res.name == "WAT" || res.name == "DOD";
    const bool ion = !water && res.atoms.size() == 1;
    for (const gemmi::Atom& at : res.atoms) {
      out.x.push_back(at.pos.x);
      out.y.push_back(at.pos.y);
      out.z.push_back(at.pos.z);
      out.b.push_back(at.b_iso);
      out.occ.push_back(at.occ);
      out.charge.push_back(at.charge);
      out.atomic_number.push_back(at.element.atomic_number());
      out.water.push_back(water ? 1 : 0);
      out.ion.push_back(ion ? 1 : 0);
      out.vdw.push_back(at.element.vdw_r());
      const bool aniso = at.aniso.nonzero();
      out.aniso.push_back(aniso ? 1 : 0);
      const gemmi::SMat33<float>& u = at.aniso;
      for (float v : {u.u11, u.u22, u.u33, u.u12, u.u13, u.u23})
        out.u6.push_back(aniso ? static_cast<double>(v) : 0.0);
      out.label.push_back(atom_label(chain, res, at));
    }
  }
}

}  // namespace

bool tq_read_model_file(const std::string& path, std::vector<tq_model_file_chain>& chains,
                        std::string& error) {
  chains.clear();
  std::string data;
  if (!read_bytes(path, data, error)) return false;
  if (is_gzip(data)) {
    std::string text;
    if (!gunzip(data, text, error)) return false;
    data.swap(text);
  }
  const text_kind kind = kind_of(data);
  if (kind == text_kind::empty) {
    error = "it is empty";
    return false;
  }
  if (kind == text_kind::other) {
    error = "it is neither a PDB nor an mmCIF file";
    return false;
  }
  try {
    gemmi::Structure st =
        kind == text_kind::pdb
            ? gemmi::read_pdb_from_memory(data.data(), data.size(), path)
            : gemmi::make_structure(gemmi::cif::read_memory(data.data(), data.size(),
                                                            path.c_str()));
    std::string().swap(data);
    if (!st.models.empty()) {
      gemmi::Model& model = st.models[0];
      model.merge_chain_parts();
      for (const gemmi::Chain& chain : model.chains) {
        tq_model_file_chain c;
        take_chain(chain, c);
        if (c.natom() > 0) chains.push_back(std::move(c));
      }
    }
  } catch (const std::exception& e) {
    chains.clear();
    error = e.what();
    return false;
  }
  if (chains.empty()) {
    error = "it holds no atoms";
    return false;
  }
  return true;
}
