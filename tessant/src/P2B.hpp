// Structures from column tables: an atom table (NAME RESI RESN CHAIN SEGI X
// Y Z B, any order) and an optional bond table (FROM TO), each ended by a
// blank line or the end of the stream.
#pragma once

#include <cstdio>

#include "PDB.hpp"

// Reads from the stream's current position and leaves it after the blank line
// that ended the last table read. The atoms keep the table's order.
StructureRecord* P2BRead(std::FILE* stream);
