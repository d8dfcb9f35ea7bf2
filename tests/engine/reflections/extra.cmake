# The MTZ read benchmark binary (run by bench/mtz/run_bench.py, not by CTest).
add_executable(bench_mtz_read ${CMAKE_SOURCE_DIR}/bench/mtz/bench_mtz_read.cpp)
target_link_libraries(bench_mtz_read PRIVATE tolvek_engine)
