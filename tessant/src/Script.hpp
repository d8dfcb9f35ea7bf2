// The script interpreter: program state, line reader, tokenizer, typed option
// parsers and the command blocks.
#pragma once

#include <cstdio>
#include <string>

#include "PDB.hpp"
#include "PSF.hpp"

struct ComparisonMatrix;
struct DomainAnalysis;

constexpr int kMaxStructures = 50;
constexpr std::size_t kMaxReverse = 1000;

// The program's one global state: structures 0-49 in load order, then the
// comparison (slot 50) and the domain analysis (slot 51).
struct StructureTable {
  StructureRecord* structures[kMaxStructures] = {};
  ComparisonMatrix* comparison = nullptr;
  DomainAnalysis* analysis = nullptr;
  int count = 0;
  ReferenceConnectivity* reference = nullptr;
  int reference_index = 0;
};

void ResetStructureTable();

// State of one running block.
struct ParseContext {
  int end = 0;    // "end" was read
  int taken = 0;  // the current word was consumed
  std::string name;
  std::string word;
};

void InitParseContext(ParseContext* ctx, const char* name);
int ReadScriptLine(const char* block_name);
int NextLine(ParseContext* ctx);

int ParseIntOption(ParseContext* ctx, const char* option, int* value);
int ParseRangeOption(ParseContext* ctx, const char* option, int* from, int* to);
int ParseFloatOption(ParseContext* ctx, const char* option, float* value);
int ParseQuotedOption(ParseContext* ctx, const char* option, std::string* value);
int ParseStringOption(ParseContext* ctx, const char* option, std::string* value);
int ParseChoiceOption(ParseContext* ctx, const char* option, const char* const* choices,
                      int n_choices, int* value);
int MatchKeyword(ParseContext* ctx, const char* word);
void CheckUnrecognized(ParseContext* ctx);

// Structure number from a script (1-based) to a loaded slot, or a fatal error
// naming the block.
int CheckStructureNumber(const char* block, int number);

// Sets the stream scripts are read from; the caller keeps it open.
void SetScriptStream(std::FILE* stream, int prompting);
void ParseTopLevel();
int TessantMain(int argc, char** argv);

// Block handlers.
void ParseLoad();
void ParseLoadPDB();
void ParseLoadP2B();
void ParseInline();
void ParseReference();
void ParseAverage();
void ParseWrite();
void ParseWritePDB();
void ParseFit();
void ParseMorph();
void ParseWriteInterpolation();
void ParseWriteFits();
void ParseCompare();
void ParseAnalyze();
void ParseWriteComparison();
void ParseWriteAnalysis();
void ParseAdaptability();
void ParseDo();
