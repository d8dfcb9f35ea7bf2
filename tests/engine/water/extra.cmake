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

# Composite omit map against an independent gemmi + numpy + scipy composite,
# and five fake carbons in the solvent that the omit map must not support.
if(TARGET tolvek_script)
  foreach(_case real fake5)
    set(OUT ${CMAKE_CURRENT_BINARY_DIR}/water_omit_${_case})
    configure_file(${_wat_dir}/xomi_1cbs.tvk.in ${OUT}.tvk @ONLY)
  endforeach()
  set(_o ${CMAKE_CURRENT_BINARY_DIR}/water_omit)
  add_test(NAME water_xomi_1cbs_vs_reference COMMAND /usr/bin/python3 ${_wat_dir}/omit_check.py ref
    $<TARGET_FILE:tolvek_script> ${TEST_DATA_DIR}/model/1cbs.table ${_o}_real.tvk
    ${_o}_real_omit.ccp4 ${TEST_DATA_DIR}/mtz/1cbs_map.mtz ${TEST_DATA_DIR}/pdb/1cbs.cif.gz 20 0.98)
  add_test(NAME water_xomi_1cbs_fake_carbons COMMAND /usr/bin/python3 ${_wat_dir}/omit_check.py fake
    $<TARGET_FILE:tolvek_script> ${TEST_DATA_DIR}/water/1cbs_fake5.table ${_o}_fake5.tvk
    ${_o}_fake5_omit.ccp4 ${_o}_fake5_plain.ccp4)
  set_tests_properties(water_xomi_1cbs_vs_reference water_xomi_1cbs_fake_carbons PROPERTIES
    ENVIRONMENT "VEYLA_DATA=${ENGINE_DATA_DIR}" SKIP_RETURN_CODE 77)
  # The longest test of the suite: started first (see tests/engine/CMakeLists.txt).
  set_tests_properties(water_xomi_1cbs_vs_reference PROPERTIES COST 30)
endif()
