// Empty: the record tree moved to the assembly layer (engine/assembly/) and
// every record's slot accessors are declared in its subsystem's header. Kept
// only while files still include it; delete it with the last include.
#pragma once
