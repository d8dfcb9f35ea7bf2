# The committed space-group database and symmetry references are exactly what
# the generator writes from python3-gemmi (skipped when gemmi is absent).
add_test(NAME crystal_spgbase_reproduces
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/gen_spgbase.py --check)
set_tests_properties(crystal_spgbase_reproduces PROPERTIES SKIP_RETURN_CODE 77)
# The grid sections run through the test-only script runner.
if(TARGET tolvek_script)
  add_test(NAME crystal_script_grid_sections
           COMMAND tolvek_script ${CMAKE_CURRENT_SOURCE_DIR}/crystal/grid_sections.tvk)
  set_tests_properties(crystal_script_grid_sections PROPERTIES
    ENVIRONMENT "VEYLA_DATA=${ENGINE_DATA_DIR}"
    PASS_REGULAR_EXPRESSION "grid: nx=  80 ny=  80 nz= 144 sx= 0\\.57063 sy= 0\\.59450 sz= 0\\.53896")
endif()
