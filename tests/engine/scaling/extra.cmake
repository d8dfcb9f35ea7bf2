# The minimiser benchmark binary (run by bench/scaling/bench_cg.py, not by CTest).
if(BUILD_BENCH)
  add_executable(bench_cg ${CMAKE_SOURCE_DIR}/bench/scaling/bench_cg.cpp)
  target_include_directories(bench_cg PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(bench_cg PRIVATE tolvek_engine)
endif()

# The scaling fit on 1cbs with R, free R and k_sol checked (mmtbx figures in
# the script), and scripts whose bad input must stop clearly.
add_test(NAME engine_scaling.OneCbsScaleAndR
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/scaling/check_scale_1cbs.py
                 $<TARGET_FILE:tolvek_script> ${CMAKE_SOURCE_DIR})
set_tests_properties(engine_scaling.OneCbsScaleAndR PROPERTIES
  ENVIRONMENT "VEYLA_DATA=${ENGINE_DATA_DIR}")
# name | model table (or -) | script | expected output (regular expression)
set(_scaling_bad
  "BadXrfaBeforeModel|-|bad_xrfa_before_model.tvk|tq_run_map_checker\\(\\):\nno atoms has been defined for reflection system."
  "BadScalBeforeCalc|1cbs.table|bad_scal_before_model.tvk|tq_xfc_scale_ctrl\\(\\):\nstructure factor has not been calculated yet."
  "BadScalWithoutModel|-|bad_scal_before_model.tvk|tq_xfc_scale_ctrl\\(\\):\nstructure factor has not been calculated yet."
)
foreach(_case ${_scaling_bad})
  string(REPLACE "|" ";" _f "${_case}")
  list(GET _f 0 _name)
  list(GET _f 1 _table)
  list(GET _f 2 _script)
  list(GET _f 3 _expect)
  if(_table STREQUAL "-")
    set(_args ${CMAKE_CURRENT_SOURCE_DIR}/scaling/${_script})
  else()
    set(_args --model ${TEST_DATA_DIR}/model/${_table} ${CMAKE_CURRENT_SOURCE_DIR}/scaling/${_script})
  endif()
  add_test(NAME engine_scaling.${_name} COMMAND tolvek_script ${_args}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(engine_scaling.${_name} PROPERTIES
    ENVIRONMENT "VEYLA_DATA=${ENGINE_DATA_DIR}"
    PASS_REGULAR_EXPRESSION "${_expect}")
endforeach()
# The default target MLF: XFCC SCAL refits the scale and the likelihood
# parameters and reports R and free R.
add_test(NAME engine_scaling.ScalMlfRuns
         COMMAND tolvek_script --model ${TEST_DATA_DIR}/model/1cbs.table
                 ${CMAKE_CURRENT_SOURCE_DIR}/scaling/scal_mlf.tvk
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(engine_scaling.ScalMlfRuns PROPERTIES
  ENVIRONMENT "VEYLA_DATA=${ENGINE_DATA_DIR}"
  PASS_REGULAR_EXPRESSION "RFactor: +0\\.[0-9]+\nRFree: +0\\.[0-9]+\nFree set: read from the data, column FREE, flag 0; [0-9]+ of [0-9]+ reflections, percentage = [ 0-9.]+\nend Fc calculation"
  FAIL_REGULAR_EXPRESSION "tq_[a-z_]+\\(\\):\n")

# The likelihood benchmark binary (run by bench/scaling/bench_likelihood.py).
if(BUILD_BENCH)
  add_executable(bench_likelihood ${CMAKE_SOURCE_DIR}/bench/scaling/bench_likelihood.cpp)
  target_include_directories(bench_likelihood PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(bench_likelihood PRIVATE tolvek_engine)
endif()

# The bulk-solvent fit on synthetic 6c83 data (made by the check from gemmi),
# beside the truth and mmtbx.f_model.
add_test(NAME engine_scaling.SixC83BulkScale
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/scaling/check_scale_6c83.py
                 $<TARGET_FILE:tolvek_script> ${CMAKE_SOURCE_DIR})
set_tests_properties(engine_scaling.SixC83BulkScale PROPERTIES
  ENVIRONMENT "VEYLA_DATA=${ENGINE_DATA_DIR}")

# Models read one after another in one job, each fitted from what the fit
# before left, and single models from the defaults: every fit's R within
# 0.002 of the scipy optimum on cctbx's Fc (CG and Newton, with and without
# bulk solvent).
add_test(NAME engine_scaling.ScaleFitFromAnyStart
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/scaling/check_scale_restart.py
                 $<TARGET_FILE:tolvek_script> ${CMAKE_SOURCE_DIR})
set_tests_properties(engine_scaling.ScaleFitFromAnyStart PROPERTIES
  ENVIRONMENT "VEYLA_DATA=${ENGINE_DATA_DIR}" TIMEOUT 150)
