// Option parsers on a script stream, including the ones only later blocks use.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Script.hpp"

namespace {

// The parsers read from a stream, so the text goes through a temporary file, which the caller
// closes once parsing is over.
std::FILE* UseScript(const std::string& text) {
  std::FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  // Writing leaves the position at the end; without this the parser would find no text.
  std::rewind(f);
  SetScriptStream(f, 0);
  return f;
}

TEST(Parsers, RangeChoiceAndString) {
  std::FILE* f = UseScript("resi 5:9 resi 12 mode cas chain B name junk end\n");
  ParseContext ctx;
  InitParseContext(&ctx, "Do");
  int from = -1, to = -1, mode = -1, unused = 0;
  std::string chain, name;
  const char* modes[] = {"all", "cas", "domain"};
  testing::internal::CaptureStderr();
  int got_range = 0, got_single = 0;
  while (!ctx.end) {
    if (!NextLine(&ctx)) continue;
    int r = ParseRangeOption(&ctx, "resi", &from, &to);
    // A result of 0 counts as a range only together with ctx.taken; 1 means a single number.
    if (r == 0 && ctx.taken && from == 5) got_range = 1;
    if (r == 1) got_single = 1;
    ParseChoiceOption(&ctx, "mode", modes, 3, &mode);
    ParseStringOption(&ctx, "chain", &chain);
    ParseIntOption(&ctx, "name", &unused);  // "junk" does not convert
    CheckUnrecognized(&ctx);
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(got_range);
  EXPECT_TRUE(got_single);
  // The later "resi 12" replaces 5:9 and sets both ends to 12.
  EXPECT_EQ(from, 12);
  EXPECT_EQ(to, 12);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(chain, "B");
  EXPECT_EQ(unused, 0);
  // The script line is echoed once, then each converted option; "name" adds nothing because its
  // value failed.
  EXPECT_EQ(log,
            "Do> resi 5:9 resi 12 mode cas chain B name junk end\n  (resi = 5:9)\n  (resi = 12)\n  "
            "(mode = cas)\n  (chain = B)\n");
  std::fclose(f);
}

TEST(ParsersDeath, BadChoiceAndStructureNumbers) {
  auto choose = [] {
    // "ca" is only the beginning of "cas", and a partial choice ends the run.
    UseScript("mode ca end\n");
    ParseContext ctx;
    InitParseContext(&ctx, "Fit");
    NextLine(&ctx);
    int mode = -1;
    const char* modes[] = {"all", "cas", "domain"};
    ParseChoiceOption(&ctx, "mode", modes, 3, &mode);
  };
  EXPECT_EXIT(choose(), testing::ExitedWithCode(1), " Fit-ERR: Unrecognized option.\n");
  // Empties the table so that the "0 loaded" in the message holds whatever ran earlier.
  ResetStructureTable();
  EXPECT_EXIT(CheckStructureNumber("Write-Interpolation", 2), testing::ExitedWithCode(1),
              " Write-Interpolation-ERR: structure 2 is not loaded \\(0 loaded\\)");
  EXPECT_EXIT(CheckStructureNumber("Fit", 0), testing::ExitedWithCode(1),
              "structure 0 is not loaded");
}

}  // namespace
