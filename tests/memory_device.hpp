// A character device of the memory driver made in a test's own folder, for
// the tests of every program that write to a device (the engine's, tessant's).
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <string>

// The device `name` of the memory driver (minor 3: null, 7: full) made in the
// test's own folder `dir`, so that a fault of the code under test can harm
// that folder only. Where the test may not make devices (mknod wants a right
// that a user or a container may lack), nothing is made: the path is empty
// and `why` says so, for the test to skip with. A link to the system's own
// device would aim the code under test at it, so none is made either.
inline std::string device_in(const std::string& dir, const std::string& name, unsigned minor,
                             std::string& why) {
  const std::string path = dir + "/" + name;
  if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0) return path;
  why = "the test may not make the memory device " + path + " (mknod: " +
        std::strerror(errno) + "), and does not aim at the system's own";
  return "";
}
