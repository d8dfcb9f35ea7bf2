// Text tables and structures read from column tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "P2B.hpp"
#include "TextTable.hpp"

namespace tt = texttable;

namespace {

// Gives the file readers a real stream over a string. The size is passed explicitly so that NUL
// bytes survive, and the rewind is needed before reading what was just written. The caller closes
// the stream, which also deletes the temporary file.
std::FILE* Stream(const std::string& text) {
  std::FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  return f;
}

// The columns come from the + line and the rows from the | lines; the last line has neither mark
// and is not counted. Row -1 addresses the header.
TEST(TextTable, CellsQuotesEscapesAndShortRows) {
  tt::TextTable* t = tt::new_from_table(
      "+ a b c\n"
      "| 1 \"two words\" \\101\n"
      "| \"\" x\\ny \\\"q\\\\\n"
      "| only\n"
      "| p q r extra\n"
      "not a row\n",
      0);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(tt::get_n_col(t), 3);
  ASSERT_EQ(tt::get_n_row(t), 4);
  EXPECT_EQ(tt::cell(t, -1, 2), "c");
  EXPECT_EQ(tt::cell(t, 0, 1), "two words");
  // \101 is an octal escape: 1*64 + 0*8 + 1 = 65, the letter A.
  EXPECT_EQ(tt::cell(t, 0, 2), "A");
  EXPECT_EQ(tt::cell(t, 1, 0), "");
  EXPECT_EQ(tt::cell(t, 1, 1), "x\ny");
  EXPECT_EQ(tt::cell(t, 1, 2), "\"q\\");
  EXPECT_EQ(tt::cell(t, 2, 0), "only");
  // A row shorter than the header reads as empty in the cells it lacks.
  EXPECT_EQ(tt::cell(t, 2, 2), "");
  // The fourth word of this row has no column and is dropped, so the third cell is still r.
  EXPECT_EQ(tt::cell(t, 3, 2), "r");

  // Written and read back: the same cells.
  std::string text = tt::as_table(t);
  tt::TextTable* back = tt::new_from_table(text.c_str(), 0);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(tt::get_n_row(back), 4);
  for (int r = -1; r < 4; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(tt::cell(back, r, c), tt::cell(t, r, c)) << r << "," << c;
  tt::free(back);

  EXPECT_EQ(tt::set_cell(t, -1, 0, "renamed"), 1);
  EXPECT_EQ(tt::cell(t, -1, 0), "renamed");
  // Valid rows run from -1 to 3 and columns from 0 to 2. The three calls step just past each bound
  // and must return 0.
  EXPECT_EQ(tt::set_cell(t, 4, 0, "x"), 0);
  EXPECT_EQ(tt::set_cell(t, 0, 3, "x"), 0);
  EXPECT_EQ(tt::set_cell(t, -2, 0, "x"), 0);
  tt::free(t);
}

// Text with no header line gives no table at all, and the functions called on a null table return
// a failure value instead of using it.
TEST(TextTable, RefusedAndOddInput) {
  EXPECT_EQ(tt::new_from_table(nullptr, 0), nullptr);
  EXPECT_EQ(tt::new_from_table("| a b\n", 0), nullptr);
  EXPECT_EQ(tt::new_from_table("", 0), nullptr);
  EXPECT_EQ(tt::get_n_row(nullptr), -1);
  EXPECT_EQ(tt::add_row(nullptr, "x"), 0);
  EXPECT_EQ(tt::as_table(nullptr), nullptr);
  // An unfinished quote or escape at the end of the text ends the cell.
  tt::TextTable* t = tt::new_from_table("+ a b\n| \"open b\n| x \\1", 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tt::cell(t, 0, 0), "open b");
  // An octal escape needs three digits; \1 cut off by the end of the text adds nothing to the
  // cell.
  EXPECT_EQ(tt::cell(t, 1, 1), "");
  tt::free(t);
  // CR LF and CR line ends read like LF.
  tt::TextTable* lf = tt::new_from_table("+ a b\n| 1 2\n| 3 4\n", 0);
  for (const char* text : {"+ a b\r\n| 1 2\r\n| 3 4\r\n", "+ a b\r| 1 2\r| 3 4\r"}) {
    tt::TextTable* o = tt::new_from_table(text, 0);
    ASSERT_EQ(tt::get_n_row(o), 2);
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) EXPECT_EQ(tt::cell(o, r, c), tt::cell(lf, r, c));
    tt::free(o);
  }
  tt::free(lf);
}

// Two tables and ordinary text share one stream. Each read must stop right after its blank line,
// since a script with inline tables goes on from there.
TEST(TextTable, FileReadStopsAtBlankLineAndColumnsByName) {
  std::FILE* f = Stream("+ X NAME Y\n| 1 CA 2\n| 3 CB 4\n  \n+ FROM TO\n| 1 2\n\nrest of script\n");
  // Columns come out in the order asked for, not the order in the file. MISSING has no source
  // column and is left empty because the strict flag is not set.
  tt::TextTable* a = tt::new_from_file_using_header(f, "NAME Y MISSING", 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(tt::get_n_row(a), 2);
  EXPECT_EQ(tt::cell(a, 1, 0), "CB");
  EXPECT_EQ(tt::cell(a, 1, 1), "4");
  EXPECT_EQ(tt::cell(a, 1, 2), "");
  tt::free(a);
  tt::TextTable* b = tt::new_from_file(f, 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(tt::get_n_row(b), 1);
  tt::free(b);
  char line[64];
  // Shows that the second read took its closing blank line and nothing beyond it.
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "rest of script\n");
  std::fclose(f);

  tt::TextTable* src = tt::new_from_table("+ a b\n| 1 2\n", 0);
  // With kStrict a requested column that the source lacks, here c, makes the whole copy fail.
  EXPECT_EQ(tt::copy_using_header(src, "b c", tt::kStrict), nullptr);
  tt::TextTable* c = tt::copy_using_header(src, "b a", 0);
  EXPECT_EQ(tt::cell(c, 0, 0), "2");
  EXPECT_EQ(tt::cell(c, 0, 1), "1");
  tt::free(c);
  tt::free(src);
  std::FILE* empty = Stream("");
  EXPECT_EQ(tt::new_from_file(empty, 0), nullptr);
  std::fclose(empty);
}

// The width function must agree with the bytes write_cell produces. For example, "two words" has 9
// characters but takes 11 with its quotes.
TEST(TextTable, CellWidthMatchesWrittenCell) {
  struct {
    std::string cell;
    std::string written;
  } cases[] = {
      {"", "\"\""},
      {"CA", "CA"},
      {"two words", "\"two words\""},
      {"x\ny", "\"x\\ny\""},
      {"\t", "\"\\011\""},
      {"q\"\\", "q\\\"\\\\"},
      {std::string("a\0b", 3), "a\\000b"},
      {"\xff", "\"\\377\""},
  };
  for (const auto& c : cases) {
    char buf[64];
    std::size_t n = tt::write_cell(buf, c.cell);
    // The string is built from the returned length, so the check does not rely on write_cell
    // adding a terminator.
    EXPECT_EQ(std::string(buf, n), c.written);
    EXPECT_EQ(tt::cell_width(c.cell), n) << c.written;
  }
  // Every one of them reads back as the same cell.
  tt::TextTable* t = tt::new_with_size(1, 8, 0);
  ASSERT_NE(t, nullptr);
  // set_cell takes C text: the NUL cell is left empty here and read from
  // its escape below.
  for (int k = 0; k < 8; ++k) {
    // The skipped column stays empty in both tables, so the comparison below still covers all
    // eight.
    if (cases[k].cell.find('\0') == std::string::npos) {
      ASSERT_EQ(tt::set_cell(t, 0, k, cases[k].cell.c_str()), 1);
    }
  }
  std::string text = tt::as_table(t);
  tt::TextTable* back = tt::new_from_table(text.c_str(), 0);
  ASSERT_NE(back, nullptr);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(tt::cell(back, 0, k), tt::cell(t, 0, k)) << k;
  tt::free(back);
  tt::free(t);
  tt::TextTable* nul = tt::new_from_table("+ a\n| a\\000b\n", 0);
  EXPECT_EQ(tt::cell(nul, 0, 0), std::string("a\0b", 3));
  // The written cell a\000b is 6 characters wide, so the header a is padded on the left to 6 after
  // the separating blank.
  EXPECT_STREQ(tt::as_table(nul), "+      a\n| a\\000b\n\n");
  tt::free(nul);
}

// Pins the growth arithmetic: when the need exceeds the capacity, the new capacity is one and a
// half times the need, rounded down. Needs of 6 and 10 bytes give 9 and 15; needs of 3 and 6 slots
// give 4 and 9.
TEST(TextTable, StoreAndSlotsGrowByHalfAgain) {
  tt::TextTable* t = tt::new_from_header("a b", 0);
  ASSERT_NE(t, nullptr);
  // Header text and the empty string: 3 + 3 bytes used, capacity 9.
  EXPECT_EQ(t->text_used, 6u);
  EXPECT_EQ(t->text_cap, 9u);
  EXPECT_EQ(tt::grow_text(t, 3), 1);  // fits
  EXPECT_EQ(t->text_cap, 9u);
  EXPECT_EQ(tt::grow_text(t, 4), 1);  // need 10: capacity 15, new bytes zero
  EXPECT_EQ(t->text_cap, 15u);
  // The store holds one byte more than its capacity, hence 16 for 15.
  ASSERT_EQ(t->text.size(), 16u);
  for (std::size_t i = t->text_used; i < t->text.size(); ++i) EXPECT_EQ(t->text[i], 0) << i;
  // The largest size_t added to the bytes in use would wrap to a small number, so it must be
  // refused before any capacity is worked out.
  EXPECT_EQ(tt::grow_text(t, static_cast<std::size_t>(-1)), 0);  // refused, unchanged
  EXPECT_EQ(t->text_cap, 15u);
  // Slots: 3 per row; the header row needs 3, capacity 4.
  EXPECT_EQ(t->cell_cap, 4u);
  EXPECT_EQ(tt::grow_cells(t, 1), 1);  // need 6: capacity 9, new slots null
  EXPECT_EQ(t->cell_cap, 9u);
  for (std::size_t i = 3; i < t->col.size(); ++i)
    EXPECT_EQ(t->col[i].offset, tt::TextTable::kNone) << i;
  EXPECT_EQ(tt::grow_cells(t, -1), 0);
  EXPECT_EQ(tt::grow_cells(nullptr, 1), 0);
  EXPECT_EQ(tt::grow_text(nullptr, 1), 0);
  // Many rows grow both arrays many times; every cell still reads right.
  for (int r = 0; r < 2000; ++r) {
    std::string line = "r" + std::to_string(r) + " \"v " + std::to_string(r * 7) + "\"";
    ASSERT_EQ(tt::add_row(t, line.c_str()), 1);
  }
  // There are 2001 rows with the header, at 3 slots each. Growing by half stays well below this
  // bound of twice the need.
  EXPECT_LT(t->cell_cap, 3u * 2001u * 2u);
  for (int r = 0; r < 2000; r += 97) {
    EXPECT_EQ(tt::cell(t, r, 0), "r" + std::to_string(r));
    EXPECT_EQ(tt::cell(t, r, 1), "v " + std::to_string(r * 7));
  }
  EXPECT_EQ(tt::cell(t, -1, 1), "b");
  tt::free(t);
}

// ------------------------------------------------------------------ P2B

StructureRecord* ReadP2B(const std::string& text) {
  std::FILE* f = Stream(text);
  testing::internal::CaptureStderr();
  StructureRecord* s = P2BRead(f);
  testing::internal::GetCapturedStderr();
  std::fclose(f);
  return s;
}

// The same atoms are given with the columns in two orders, one with an unknown column added. Both
// must yield equal records, with the atoms in row order.
TEST(P2B, AtomsInTableOrderAnyColumnOrder) {
  const std::string standard =
      "+ NAME RESI RESN CHAIN SEGI X Y Z B\n"
      "| CB 5 ALA A S1 1.5 2.5 3.5 10\n"
      "| CA 5 ALA A S1 -1 0.25 7 20\n"
      "| N 6 GLY A S1 0 0 0 30\n"
      "\n"
      "+ FROM TO\n"
      "| 1 2\n"
      "| 2 3\n";
  const std::string shuffled =
      "+ B Z EXTRA SEGI Y CHAIN X RESN RESI NAME\n"
      "| 10 3.5 q S1 2.5 A 1.5 ALA 5 CB\n"
      "| 20 7 q S1 0.25 A -1 ALA 5 CA\n"
      "| 30 0 q S1 0 A 0 GLY 6 N\n";
  StructureRecord* a = ReadP2B(standard);
  StructureRecord* b = ReadP2B(shuffled);
  ASSERT_EQ(a->atom_count(), 3);
  ASSERT_EQ(b->atom_count(), 3);
  EXPECT_EQ(a->input_order, 1);
  EXPECT_EQ(a->input_bond_count(), 2);
  // Bond ends are stored as the table writes them; the second row, 2 3, is not shifted.
  EXPECT_EQ(a->input_bonds[1].first, 2);
  EXPECT_EQ(a->input_bonds[1].second, 3);
  EXPECT_EQ(b->input_bond_count(), 0);
  for (int i = 0; i < 3; ++i) {
    const AtomRecord& x = a->atoms[i];
    const AtomRecord& y = b->atoms[i];
    EXPECT_STREQ(x.name, y.name);
    EXPECT_EQ(x.resi, y.resi);
    EXPECT_STREQ(x.segi, y.segi);
    EXPECT_EQ(x.x, y.x);
    EXPECT_EQ(x.z, y.z);
    EXPECT_EQ(x.b, y.b);
    EXPECT_EQ(x.name_rank, y.name_rank);
  }
  EXPECT_STREQ(a->atoms[0].name, "CB");  // table order, not the atom order
  EXPECT_FLOAT_EQ(a->atoms[1].x, -1.0f);
  // The table has no radius column, so this value is filled in by the reader.
  EXPECT_FLOAT_EQ(a->atoms[1].radius, 1.8f);
  delete a;
  delete b;

  // Absent columns give empty text or zero, and a cell that is not a number also reads as zero
  // rather than dropping the atom.
  StructureRecord* partial = ReadP2B("+ NAME X\n| O 1\n| N two\n");
  ASSERT_EQ(partial->atom_count(), 2);
  EXPECT_STREQ(partial->atoms[0].segi, "");
  EXPECT_EQ(partial->atoms[0].b, 0.0f);
  EXPECT_EQ(partial->atoms[1].x, 0.0f);  // "two" is not a number
  delete partial;
  // Headers without the wanted columns, or text that is no table at all.
  StructureRecord* bare = ReadP2B("+\n| a b c\n| d\n");
  EXPECT_EQ(bare->atom_count(), 2);
  EXPECT_STREQ(bare->atoms[1].name, "");
  delete bare;
  // The length 22 ends the text after "| 1", so the bond row has a FROM cell but no TO cell and
  // still counts as one bond. The unusable first part yields no atoms, yet reading goes on to the
  // second table.
  StructureRecord* junk = ReadP2B(std::string("\x01\x02+\xff| x\n\n+ FROM TO\n| 1 2\n", 22));
  EXPECT_EQ(junk->atom_count(), 0);
  EXPECT_EQ(junk->input_bond_count(), 1);
  delete junk;
  StructureRecord* empty = ReadP2B("");
  EXPECT_EQ(empty->atom_count(), 0);
  EXPECT_EQ(empty->input_bond_count(), 0);
  EXPECT_EQ(empty->input_order, 1);
  delete empty;
}

// Bad cells end the program with status 1 and a message naming the column and the row, counted
// from 1. The text limits are 7 characters for NAME, 4 for RESN and SEGI, and 1 for CHAIN.
TEST(P2BDeath, OverlongCellsAndAbsurdNumbersAreRefused) {
  struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"+ NAME\n| ABCDEFGH\n",
       "P2BRead-ERR: cell \"ABCDEFGH\" of column NAME in row 1 is longer than 7"},
      {"+ RESN\n| ALAX1\n", "column RESN in row 1 is longer than 4"},
      {"+ CHAIN\n| AB\n", "column CHAIN in row 1 is longer than 1"},
      {"+ SEGI\n| P\n| SEGID\n", "column SEGI in row 2 is longer than 4"},
      {"+ RESI\n| 99999999999\n", "column RESI in row 1 is out of range"},
      {"+ X\n| 1e999\n", "column X in row 1 is out of range"},
      {"+ NAME\n| CA\n\n+ FROM TO\n| -1 2\n", "column FROM in row 1 is out of range"},
  };
  // P2BRead is expected to exit here, not return. EXPECT_EXIT runs the call in a child process, so
  // the test itself carries on, and matches the message as a regular expression anywhere in the
  // child's standard error.
  auto read_quietly = [](const char* text) {
    std::FILE* f = Stream(text);
    P2BRead(f);
  };
  for (const auto& c : cases)
    EXPECT_EXIT(read_quietly(c.text), testing::ExitedWithCode(1), c.message) << c.text;
}

}  // namespace
