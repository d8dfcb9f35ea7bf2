// The map-file words every WRIT command of a map shares: the format, the
// FORM/UNFORM choice of the formats that have one, and the FILE key.
#include <string>

#include "core/core.hpp"
#include "maps/maps.hpp"

namespace {

// Parses the tail of a map write command in fixed order: format, then a form word for CNS and
// TOLVEK files, then the FILE key. Format and form are stored on the map record for the writer,
// while the file name is returned. Anything missing or unknown stops the run.
bool starts(const std::string& value, const char* word, int n) {
  return tq_strn_differs_nocase(value, word, n) == 0;
}

}  // namespace

std::string tqmap_read_file_words(tqmap* m, const char* who, const char* prefix,
                                  const std::string* format_word) {
  std::string word;
  // A caller that has already taken the format word passes it in, since reading again would
  // consume the next word.
  if (format_word) {
    word = *format_word;
  } else if (!tq_get_next_tolvek_word(word)) {
    tq_fail(who, "%sFailed to get map format \n", prefix);
  }
  if (starts(word, "CNS", 3))
    m->file_format = TQ_MAP_FILE_CNS;
  else if (starts(word, "CCP4", 4))
    m->file_format = TQ_MAP_FILE_CCP4;
  else if (starts(word, "TOLVEK", 6))
    m->file_format = TQ_MAP_FILE_OWN;
  else if (starts(word, "XYZ", 3))
    m->file_format = TQ_MAP_FILE_XYZ;
  else
    tq_fail(who, "%sUnknown map format: %s\n", prefix, word.c_str());
  // CCP4 and XYZ take no form word and leave m->formatted unchanged.
  if (m->file_format == TQ_MAP_FILE_CNS || m->file_format == TQ_MAP_FILE_OWN) {
    std::string form;
    if (!tq_get_next_tolvek_word(form))
      tq_fail(who, "%sHas not declared to write formated or unformated map file.\n", prefix);
    if (starts(form, "FORM", 4))
      m->formatted = 1;
    else if (starts(form, "UNFORM", 6))
      m->formatted = 0;
    else
      tq_fail(who, "%sThere is a problem for defining formated/unformated map file.\n", prefix);
  }
  std::string file;
  if (tq_get_tolvek_key_string_value("FILE", file) != 0)
    tq_fail(who, "%sUndefined map file name. \n", prefix);
  return file;
}
