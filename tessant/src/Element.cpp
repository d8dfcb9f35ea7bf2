#include "Element.hpp"

#include <cctype>
#include <cstring>

namespace {

// Upper-case element symbols, hydrogen to oganesson, and D for deuterium.
const char* const kSymbols[] = {
    "H",  "HE", "LI", "BE", "B",  "C",  "N",  "O",  "F",  "NE", "NA", "MG", "AL", "SI", "P",
    "S",  "CL", "AR", "K",  "CA", "SC", "TI", "V",  "CR", "MN", "FE", "CO", "NI", "CU", "ZN",
    "GA", "GE", "AS", "SE", "BR", "KR", "RB", "SR", "Y",  "ZR", "NB", "MO", "TC", "RU", "RH",
    "PD", "AG", "CD", "IN", "SN", "SB", "TE", "I",  "XE", "CS", "BA", "LA", "CE", "PR", "ND",
    "PM", "SM", "EU", "GD", "TB", "DY", "HO", "ER", "TM", "YB", "LU", "HF", "TA", "W",  "RE",
    "OS", "IR", "PT", "AU", "HG", "TL", "PB", "BI", "PO", "AT", "RN", "FR", "RA", "AC", "TH",
    "PA", "U",  "NP", "PU", "AM", "CM", "BK", "CF", "ES", "FM", "MD", "NO", "LR", "RF", "DB",
    "SG", "BH", "HS", "MT", "DS", "RG", "CN", "NH", "FL", "MC", "LV", "TS", "OG", "D"};

// Residues of proteins and nucleic acids: their atoms are hydrogen, carbon,
// nitrogen, oxygen, sulfur and phosphorus only.
const char* const kStandardResidues[] = {
    "ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE", "LEU", "LYS", "MET",
    "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL", "A",   "C",   "G",   "U",   "I",   "DA",
    "DC",  "DG",  "DT",  "DU",  "DI",  "HID", "HIE", "HIP", "HSD", "HSE", "HSP", "CYX"};

char Upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

bool IsLetter(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsStandardResidue(const char* resn) {
  for (const char* r : kStandardResidues)
    if (std::strcmp(r, resn) == 0) return true;
  return false;
}

// Sets out to the symbol made of the given letters when it is an element.
bool Take(char c0, char c1, char* out) {
  char sym[3] = {Upper(c0), c1 ? Upper(c1) : '\0', '\0'};
  if (!IsLetter(sym[0]) || (sym[1] && !IsLetter(sym[1])) || !ElementIsSymbol(sym)) return false;
  std::memcpy(out, sym, 3);
  return true;
}

}  // namespace

int ElementIsSymbol(const char* sym) {
  char up[3] = {0, 0, 0};
  for (int k = 0; k < 2 && sym[k]; ++k) up[k] = Upper(sym[k]);
  if (!up[0] || (sym[1] && sym[2])) return 0;
  for (const char* s : kSymbols)
    if (std::strcmp(s, up) == 0) return 1;
  return 0;
}

void ElementFromPaddedName(const char* name4, const char* resn, char* out) {
  out[0] = '\0';
  const char c13 = name4[0], c14 = name4[1], c15 = name4[2], c16 = name4[3];
  if (c13 == ' ' || IsDigit(c13)) {
    Take(c14, '\0', out);
    return;
  }
  if (IsDigit(c14)) {
    Take(c13, '\0', out);
    return;
  }
  // Hg, He, Hf and Ho ions are named by their two letters; a longer name
  // starting with H in column 13 is a hydrogen (HG21, HD11).
  if (Upper(c13) == 'H' && ((c15 != ' ' && c15 != '\0') || (c16 != ' ' && c16 != '\0'))) {
    Take('H', '\0', out);
    return;
  }
  if (!IsStandardResidue(resn) && Take(c13, c14, out)) return;
  Take(c13, '\0', out);
}

void ElementFromName(const char* name, const char* resn, char* out) {
  out[0] = '\0';
  const char* n = name;
  while (IsDigit(*n)) ++n;
  if (n != name || !n[0]) {
    Take(n[0], '\0', out);
    return;
  }
  const std::size_t len = std::strlen(n);
  if (len >= 4) {
    ElementFromPaddedName(n, resn, out);
    return;
  }
  if (len >= 2 && !IsLetter(n[2])) {
    const char sym[3] = {Upper(n[0]), Upper(n[1]), '\0'};
    // Ions carry their element as residue name; otherwise only elements
    // that ligands and cofactors hold and whose two letters are no common
    // atom name of carbon, nitrogen, oxygen, sulfur or hydrogen.
    static const char* const kLigandElements[] = {"FE", "ZN", "MG", "MN", "CL",
                                                  "BR", "SE", "CU", "NI"};
    bool two = len == 2 && std::strcmp(n, resn) == 0;
    if (!IsStandardResidue(resn))
      for (const char* e : kLigandElements) two = two || std::strcmp(e, sym) == 0;
    if (two && Take(sym[0], sym[1], out)) return;
  }
  Take(n[0], '\0', out);
}

void PDBElementSymbol(const AtomRecord* a, char* out) {
  if (a->element[0] && ElementIsSymbol(a->element)) {
    out[0] = Upper(a->element[0]);
    out[1] = a->element[1] ? Upper(a->element[1]) : '\0';
    out[2] = '\0';
    return;
  }
  if (a->name_element[0]) {
    std::memcpy(out, a->name_element, 3);
    return;
  }
  ElementFromName(a->name, a->resn, out);
}
