// Small helpers shared by the tessant test files.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// A fixture file under tests/data/tessant/.
inline std::string DataPath(const std::string& name) {
  return std::string(TESSANT_DATA_DIR) + "/" + name;
}

// The whole content of a file ("" when it cannot be read).
inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
