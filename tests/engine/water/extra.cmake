# Water picking end to end: the engine's pick-up on 1cbs without its waters and
# on 5dpv without its ligand, checked with gemmi by water_check.py.
set(_wat_dir ${CMAKE_CURRENT_SOURCE_DIR}/water)
if(TARGET tolvek_script)
  set(OUT ${CMAKE_CURRENT_BINARY_DIR}/water_1cbs)
  configure_file(${_wat_dir}/xwat_1cbs.tvk.in ${OUT}.tvk @ONLY)
  add_test(NAME water_xwat_1cbs COMMAND /usr/bin/python3 ${_wat_dir}/water_check.py pick
    $<TARGET_FILE:tolvek_script> ${TEST_DATA_DIR}/water/1cbs_nowat.table ${OUT}.tvk ${OUT}.map
    ${TEST_DATA_DIR}/pdb/1cbs.cif.gz)
  foreach(LIGSCREEN YES NO)
    configure_file(${_wat_dir}/xwat_5dpv.tvk.in
      ${CMAKE_CURRENT_BINARY_DIR}/water_5dpv_${LIGSCREEN}.tvk @ONLY)
  endforeach()
  add_test(NAME water_xwat_5dpv_ligand COMMAND /usr/bin/python3 ${_wat_dir}/water_check.py ligand
    $<TARGET_FILE:tolvek_script> ${TEST_DATA_DIR}/water/5dpv_noske.table
    ${CMAKE_CURRENT_BINARY_DIR}/water_5dpv_YES.tvk ${CMAKE_CURRENT_BINARY_DIR}/water_5dpv_NO.tvk
    ${TEST_DATA_DIR}/pdb/5dpv.pdb.gz)
  set_tests_properties(water_xwat_1cbs water_xwat_5dpv_ligand PROPERTIES
    ENVIRONMENT "VEYLA_DATA=${ENGINE_DATA_DIR}" SKIP_RETURN_CODE 77)
endif()
