// What the core's inputs (core/input_file.cpp) and outputs
// (core/output_file.cpp) share, so that both follow one rule: which of the
// run's own descriptors a path names, the unnamed temporary file that holds a
// stream, the copy between two descriptors and the file-size limit. Private
// to the core.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tq {

// The folder part of `path`: "." for a bare name, "/" for a name at the root.
std::string folder_of(const std::string& path);

// The text of the link `p` (lstat gave `st`), whatever size lstat gives for
// it (the links of /proc give 64, or 0).
bool read_link(const std::string& p, const struct stat& st, std::string& to);

// Moves `p` one link on (lstat gave `st`): the link's text, relative to the
// link's own folder unless it begins with "/". False when it cannot be read.
bool next_hop(std::string& p, const struct stat& st);

// The descriptor `p` names when it stands in this process's own folder of
// descriptors (/dev/fd/N, /proc/self/fd/N, /proc/thread-self/fd/N); -1 when
// it does not.
int descriptor_named_by(const std::string& p);

// The descriptor of the run that `path` names, itself or through its links
// (/dev/stdout leads to /proc/self/fd/1); -1 for none.
int descriptor_on_the_way(const std::string& path);

// A process under a file-size limit (ulimit -f) is killed by SIGXFSZ at the
// write that passes it; ignored, the write fails with EFBIG and is told like
// any failed write. A host that handles the signal itself keeps its handler.
void let_file_size_limit_fail_writes();

// A new unnamed temporary file (read and write) in $TMPDIR or /tmp, whose
// folder `folder` gets; -1 with errno when none can be made.
int spool_file(std::string& folder);

// How a copy between two descriptors ended (errno tells a failure's reason).
enum class copy_end { whole, read_failed, write_failed, over_bound };

// Copies all that `in` gives into `out`, stopping with over_bound once `in`
// has given more than `bound` bytes. A test stops the copy after its first
// block at the instant `test_stop` names (tq::stop_here_when_asked).
copy_end copy_all(int in, int out,
                  std::uint64_t bound = std::numeric_limits<std::uint64_t>::max(),
                  const char* test_stop = nullptr);

}  // namespace tq
