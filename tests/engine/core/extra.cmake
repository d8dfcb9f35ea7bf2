# Section scripts of the core run through the test-only script runner.
if(TARGET tolvek_script)
  set(_core_scripts ${CMAKE_CURRENT_SOURCE_DIR}/core)
  add_test(NAME core_script_xver_xter
           COMMAND tolvek_script ${_core_scripts}/xver_xter.tvk)
  set_tests_properties(core_script_xver_xter PROPERTIES
    ENVIRONMENT "VEYLA_DATA=${ENGINE_DATA_DIR}"
    PASS_REGULAR_EXPRESSION "Maximum memory used in Tolvek: +[0-9]+\\.[0-9][0-9][0-9] MB")
  add_test(NAME core_script_unknown_section
           COMMAND tolvek_script ${_core_scripts}/unknown_section.tvk)
  set_tests_properties(core_script_unknown_section PROPERTIES
    ENVIRONMENT "VEYLA_DATA=${ENGINE_DATA_DIR}"
    PASS_REGULAR_EXPRESSION "tq_tolvek_ctrl\\(\\):\n\\*\\*\\* Unknow tolvek task: XCR \\*\\*\\*")
endif()

# The engine's layering, read from its #include lines, declarations and
# definitions (tools/check_layers.py).
add_test(NAME engine_layering
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check_layers.py
                 ${CMAKE_SOURCE_DIR}/engine)
add_test(NAME engine_layering_selftest
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check_layers.py --self-test)

# Every warning of the engine and its programs goes through the warning path
# (tools/check_warnings.py): none is printed by hand.
add_test(NAME warnings_through_the_path
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check_warnings.py
                 ${CMAKE_SOURCE_DIR})
add_test(NAME warnings_through_the_path_selftest
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check_warnings.py --self-test)
