# The map driver's XCRY script through the script runner: its printouts.
if(TARGET tolvek_script)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/reflections/xcry_1cbs.tvk.in
    ${CMAKE_CURRENT_BINARY_DIR}/reflections_xcry_1cbs.tvk @ONLY)
  add_test(NAME reflections_xcry_1cbs_script
    COMMAND tolvek_script ${CMAKE_CURRENT_BINARY_DIR}/reflections_xcry_1cbs.tvk)
  set_tests_properties(reflections_xcry_1cbs_script PROPERTIES
    ENVIRONMENT "VEYLA_DATA=${ENGINE_DATA_DIR}"
    PASS_REGULAR_EXPRESSION "begin x-ray and crystal data settings:\nsuccessfully reading reflection data from mtz file: [^\n]*1cbs_map.mtz\nTotal number of reflections input    : 14540      \nTotal number of reflections used     : 14540      \nTotal number of reflections rejected : 0          \nHigh resolution :    1.800\nLow resolution  :    7.999\nend x-ray and crystal data settings:")
endif()

# The MTZ read benchmark binary (run by bench/mtz/run_bench.py, not by CTest).
add_executable(bench_mtz_read ${CMAKE_SOURCE_DIR}/bench/mtz/bench_mtz_read.cpp)
target_link_libraries(bench_mtz_read PRIVATE tolvek_engine)
