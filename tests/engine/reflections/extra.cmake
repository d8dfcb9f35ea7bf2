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
if(BUILD_BENCH)
  add_executable(bench_mtz_read ${CMAKE_SOURCE_DIR}/bench/mtz/bench_mtz_read.cpp)
  target_link_libraries(bench_mtz_read PRIVATE tolvek_engine)
endif()

# XRFA scripts: skipped words, the stop of CALC without model structure
# factors, and a section that the script ends without XEND.
if(TARGET tolvek_script)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/reflections/xrfa_1cbs.tvk.in
    ${CMAKE_CURRENT_BINARY_DIR}/reflections_xrfa_1cbs.tvk @ONLY)
  add_test(NAME reflections_xrfa_calc_script
    COMMAND tolvek_script ${CMAKE_CURRENT_BINARY_DIR}/reflections_xrfa_1cbs.tvk)
  add_test(NAME reflections_xrfa_no_xend_script
    COMMAND tolvek_script ${CMAKE_CURRENT_SOURCE_DIR}/reflections/xrfa_no_xend.tvk)
  set_tests_properties(reflections_xrfa_calc_script reflections_xrfa_no_xend_script PROPERTIES
    ENVIRONMENT "VEYLA_DATA=${ENGINE_DATA_DIR}")
  # The stop must come from XRFA itself, after a first section that ended cleanly.
  set_tests_properties(reflections_xrfa_calc_script PROPERTIES
    PASS_REGULAR_EXPRESSION "begin xrfactor processing:\nWarning: XRFA line 13: unknown command PRINT; the command is ignored\nend xrfactor processing.\n.*begin xrfactor processing:\n.*\ntq_calc_model_structure_factor\\(\\):\nno atoms has been defined for reflection system. \n")
  set_tests_properties(reflections_xrfa_no_xend_script PROPERTIES
    PASS_REGULAR_EXPRESSION "begin xrfactor processing:\nWarning: XRFA line 3: unknown command PRINT; the command is ignored\nWarning: xrfactor section ends without XEND\nend xrfactor processing.\n")
endif()

# Map coefficients as written (MTZ, CNS, d*TREK): no negative amplitude, and
# gemmi's synthesis of the MTZ coefficients is the engine's map; the free R
# printed without the file's free set says which set it is beside it.
if(TARGET tolvek_script)
  set(OUT ${CMAKE_CURRENT_BINARY_DIR}/reflections_map_coeff)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/reflections/map_coeff_1cbs.tvk.in ${OUT}.tvk @ONLY)
  add_test(NAME reflections_map_coeff_vs_gemmi
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/reflections/map_coeff_check.py
      $<TARGET_FILE:tolvek_script> ${TEST_DATA_DIR}/model/1cbs.table ${OUT}.tvk ${OUT})
  set_tests_properties(reflections_map_coeff_vs_gemmi PROPERTIES
    ENVIRONMENT "VEYLA_DATA=${ENGINE_DATA_DIR}" SKIP_RETURN_CODE 77)
endif()
