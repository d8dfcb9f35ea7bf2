// Shared helpers of the reflection tests: engine set-up, script runs, fixture
// paths and the reference tables written by the generators in tools/.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/containers.hpp"
#include "core/core.hpp"
#include "reflections/reflections.hpp"

// The engine prints its messages on standard output; a death statement sends
// them to standard error so that EXPECT_EXIT can match them.
#define REFL_EXPECT_FATAL(statement, regex)                                                     \
    EXPECT_EXIT(                                                                               \
        {                                                                                      \
            dup2(2, 1);                                                                        \
            statement;                                                                         \
        },                                                                                     \
        ::testing::ExitedWithCode(1), regex)

inline std::string data_path(const std::string& rel) { return std::string(TEST_DATA_DIR) + "/" + rel; }

inline std::vector<unsigned char> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::string& path, const std::vector<unsigned char>& b) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline std::string temp_path(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/refl_" + std::to_string(getpid()) + "_" + name;
}

// A fresh engine per test, torn down after it.
class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("VEYLA_DATA")) setenv("VEYLA_DATA", ENGINE_DATA_DIR, 1);
        tq_renew_tolvek();
        tq_set_verbsys_debug(0);
    }
    void TearDown() override {
        if (tq_tolvek_exists()) tq_shutdown_tolvek();
    }
};

inline void run_section(const std::string& text) { tq_run_section_job(std::string_view(text)); }

// A reference table of tools/gen_refl_reference.py.
struct refl_reference {
    std::map<std::string, std::string> keys;
    std::vector<std::string> columns;
    std::vector<double> sums;
    std::vector<std::pair<int, std::vector<double>>> rows;

    explicit refl_reference(const std::string& path) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream ss(line);
            std::string key;
            ss >> key;
            if (key == "columns") {
                for (std::string w; ss >> w;) columns.push_back(w);
            } else if (key == "sum") {
                for (double v; ss >> v;) sums.push_back(v);
            } else if (key == "row") {
                int r;
                ss >> r;
                std::vector<double> v;
                for (double x; ss >> x;) v.push_back(x);
                rows.emplace_back(r, v);
            } else {
                std::string rest;
                std::getline(ss, rest);
                keys[key] = rest.substr(rest.find_first_not_of(' '));
            }
        }
    }
    std::string get(const std::string& k) const { return keys.count(k) ? keys.at(k) : std::string(); }
};

// Value of column `id` of reflection i of a built record, as a double.
inline double refl_value(tqrefdata* rd, int id, int i) {
    float* f = nullptr;
    int* n = nullptr;
    short* s = nullptr;
    float* f2 = nullptr;
    tq_get_coid_array(rd, id, &f, &n, &s, &f2);
    if (n) return n[i];
    if (s) return s[i];
    if (f) return f[i];
    ADD_FAILURE() << "column " << id << " not built";
    return 0.0;
}
