// The files the engine has read, so that no output is written over one of
// them (an XCRY WRITE to the MTZ it read would cut the data to what the
// writer keeps). Readers note each file once it is open; tq_open_output
// stops on an output that is one of them, and a host (tolvek --waters) asks
// before it writes a file of its own. The list is the current engine's: a new
// engine (tq_new_engine_generation) starts with none, and it stays readable
// after the engine's teardown.
#pragma once

#include <string>

// Records `path` as read. `fd` is the open descriptor (its device and inode
// name the file, whatever path reached it); below 0 the path is looked up.
void tq_note_file_read(const std::string& path, int fd);
// The path under which the file at `path` was read ("" when it was not):
// the same device and inode when `path` exists, else the same canonical path,
// so a link or "./" naming the file counts.
std::string tq_file_read_as(const std::string& path);
// Whether paths `a` and `b` name one file: the same device and inode when
// both exist, else the same canonical path.
bool tq_same_file(const std::string& a, const std::string& b);
