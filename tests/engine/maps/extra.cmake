# Map road checks: tolvekmap against gemmi sf2map on real data, the analytic
# map of one coefficient, the split grid against the whole grid, and a table
# of bad inputs. The reference maps come from gemmi at test time (skipped when
# gemmi is absent) or from committed files.
set(_maps_dir ${CMAKE_CURRENT_SOURCE_DIR}/maps)
set(_maps_check /usr/bin/python3 ${_maps_dir}/map_check.py)
set(_maps_env "VEYLA_DATA=${ENGINE_DATA_DIR}")

if(TARGET tolvekmap)
  set(_tm $<TARGET_FILE:tolvekmap>)
  add_test(NAME maps_1cbs_vs_gemmi COMMAND ${_maps_check} --tolvekmap ${_tm}
    --spg "P 21 21 21" --cell "45.65 47.56 77.61 90 90 90" --dmin 1.8 --dmax 8.0
    --mtz ${TEST_DATA_DIR}/mtz/1cbs_map.mtz -f FWT -p PHWT --spg-number 19
    --ref ${TEST_DATA_DIR}/maps/generated/ref_1cbs_FWT.ccp4.gz)
  add_test(NAME maps_1cbs_fom_vs_gemmi COMMAND ${_maps_check} --tolvekmap ${_tm}
    --spg "P 21 21 21" --cell "45.65 47.56 77.61 90 90 90" --dmin 1.8 --dmax 8.0
    --mtz ${TEST_DATA_DIR}/mtz/1cbs_map.mtz -f FWT -p PHWT --fom FOM --spg-number 19
    --ref ${TEST_DATA_DIR}/maps/generated/ref_1cbs_FWT_FOM.ccp4.gz)
  add_test(NAME maps_phaser_vs_gemmi COMMAND ${_maps_check} --tolvekmap ${_tm}
    --spg "P 1 21 1" --cell "25 25 25 90 100 90" --dmin 2.5 --dmax 50
    --mtz ${TEST_DATA_DIR}/mtz/phaser_1.mtz -f FWT -p PHIFWT --spg-number 4
    --ref ${TEST_DATA_DIR}/maps/generated/ref_phaser_FWT.ccp4.gz)
  add_test(NAME maps_p1_single_analytic COMMAND ${_maps_check} --tolvekmap ${_tm}
    --mode analytic --spg "P 1" --cell "10 10 10 90 90 90" --dmin 2.0 --dmax 50
    --mtz ${TEST_DATA_DIR}/maps/generated/p1_single.mtz -f FWT -p PHWT --spg-number 1)
  add_test(NAME maps_bad_inputs COMMAND /usr/bin/python3 ${_maps_dir}/bad_inputs.py
    ${_tm} ${TEST_DATA_DIR})
  set_tests_properties(maps_1cbs_vs_gemmi maps_1cbs_fom_vs_gemmi maps_phaser_vs_gemmi
    maps_p1_single_analytic maps_bad_inputs PROPERTIES
    ENVIRONMENT "${_maps_env}" SKIP_RETURN_CODE 77)
endif()

if(TARGET tolvek_script)
  foreach(_mem 400 5)
    set(MEMORY ${_mem})
    set(MAP_OUT ${CMAKE_CURRENT_BINARY_DIR}/maps_split_${_mem}.ccp4)
    configure_file(${_maps_dir}/split_1cbs.tvk.in
      ${CMAKE_CURRENT_BINARY_DIR}/maps_split_${_mem}.tvk @ONLY)
  endforeach()
  add_test(NAME maps_split_z_equals_whole COMMAND ${_maps_check} --mode pair
    --tolvek-script $<TARGET_FILE:tolvek_script>
    --script ${CMAKE_CURRENT_BINARY_DIR}/maps_split_400.tvk
    --script ${CMAKE_CURRENT_BINARY_DIR}/maps_split_5.tvk
    --out ${CMAKE_CURRENT_BINARY_DIR}/maps_split_400.ccp4
    --out ${CMAKE_CURRENT_BINARY_DIR}/maps_split_5.ccp4)
  # A second data set read by XMAP replaces the crystal data's columns: the
  # FC/PHIC map made either way is the same map.
  foreach(_case xcry xmap)
    if(_case STREQUAL xcry)
      set(F FC)
      set(PHI PHIC)
      set(READ "# ")
    else()
      set(F FWT)
      set(PHI PHWT)
      set(READ "")
    endif()
    set(MAP_OUT ${CMAKE_CURRENT_BINARY_DIR}/maps_second_${_case}.ccp4)
    configure_file(${_maps_dir}/second_set.tvk.in
      ${CMAKE_CURRENT_BINARY_DIR}/maps_second_${_case}.tvk @ONLY)
  endforeach()
  add_test(NAME maps_second_data_set COMMAND ${_maps_check} --mode pair
    --tolvek-script $<TARGET_FILE:tolvek_script>
    --script ${CMAKE_CURRENT_BINARY_DIR}/maps_second_xcry.tvk
    --script ${CMAKE_CURRENT_BINARY_DIR}/maps_second_xmap.tvk
    --out ${CMAKE_CURRENT_BINARY_DIR}/maps_second_xcry.ccp4
    --out ${CMAKE_CURRENT_BINARY_DIR}/maps_second_xmap.ccp4)
  set_tests_properties(maps_split_z_equals_whole maps_second_data_set PROPERTIES
    ENVIRONMENT "${_maps_env}")
endif()

# Maps from the 1cbs model against the independent refinement's map
# coefficients in 1cbs_map.mtz (gemmi sf2map on the engine's grid): the
# model-only map (u 0, v -1) with FC_ALL, the difference map (u 1, v 1) with
# DELFWT and (likelihood target) the sigmaA map with FWT; the coefficients
# written with WRITE REFL must read in gemmi.
if(TARGET tolvek_script)
  foreach(_target LSF MLF)
    set(TARGET ${_target})
    set(OUT ${CMAKE_CURRENT_BINARY_DIR}/maps_model_${_target})
    if(_target STREQUAL MLF)
      set(SIGMAA "")
      set(FOMCOID " MAP_FOM=FOM")
    else()
      set(SIGMAA "# ")
      set(FOMCOID "")
    endif()
    configure_file(${_maps_dir}/model_1cbs.tvk.in ${OUT}.tvk @ONLY)
  endforeach()
  set(_lsf ${CMAKE_CURRENT_BINARY_DIR}/maps_model_LSF)
  add_test(NAME maps_model_1cbs_lsf COMMAND /usr/bin/python3 ${_maps_dir}/model_map_check.py
    --tolvek-script $<TARGET_FILE:tolvek_script> --model ${TEST_DATA_DIR}/model/1cbs.table
    --script ${_lsf}.tvk --mtz ${TEST_DATA_DIR}/mtz/1cbs_map.mtz
    --map ${_lsf}_fc.ccp4,FC_ALL,PHIC_ALL,0.99 --map ${_lsf}_diff.ccp4,DELFWT,PHDELWT,0.90
    --refl ${_lsf}_coef.mtz,FP,FWT,PHWT)
  set(_mlf ${CMAKE_CURRENT_BINARY_DIR}/maps_model_MLF)
  add_test(NAME maps_model_1cbs_mlf COMMAND /usr/bin/python3 ${_maps_dir}/model_map_check.py
    --tolvek-script $<TARGET_FILE:tolvek_script> --model ${TEST_DATA_DIR}/model/1cbs.table
    --script ${_mlf}.tvk --mtz ${TEST_DATA_DIR}/mtz/1cbs_map.mtz
    --map ${_mlf}_sigmaa.ccp4,FWT,PHWT,0.98 --map ${_mlf}_sigmaa_diff.ccp4,DELFWT,PHDELWT,0.90
    --map ${_mlf}_fc.ccp4,FC_ALL,PHIC_ALL,0.99 --refl ${_mlf}_coef.mtz,FP,FWT,PHWT,FOM)
  add_test(NAME maps_fofo_1cbs COMMAND /usr/bin/python3 ${_maps_dir}/fofo_check.py
    $<TARGET_FILE:tolvek_script> ${TEST_DATA_DIR}/model/1cbs.table ${TEST_DATA_DIR})
  set_tests_properties(maps_model_1cbs_lsf maps_model_1cbs_mlf maps_fofo_1cbs PROPERTIES
    ENVIRONMENT "${_maps_env}" SKIP_RETURN_CODE 77)
endif()

# One box written as CCP4, CNS (both layouts) and XYZ, read back by cctbx's
# X-PLOR reader, a numpy record reader and gemmi's orthogonalisation.
if(TARGET tolvek_script)
  set(OUT ${CMAKE_CURRENT_BINARY_DIR}/maps_xplor_files)
  configure_file(${_maps_dir}/xplor_files.tvk.in ${OUT}.tvk @ONLY)
  add_test(NAME maps_xplor_files_independent COMMAND /usr/bin/python3 ${_maps_dir}/xplor_check.py
    $<TARGET_FILE:tolvek_script> ${OUT}.tvk ${OUT})
  set_tests_properties(maps_xplor_files_independent PROPERTIES ENVIRONMENT "${_maps_env}")
endif()

# Maps that mix input columns with the 1cbs model (one source input, one
# calc), against gemmi sf2map of the same coefficients matched on the indices:
# the crystal data's columns and a second data set with reflections missing
# and extra (tools/gen_mixed_map_fixtures.py).
if(TARGET tolvek_script)
  add_test(NAME maps_mixed_1cbs COMMAND /usr/bin/python3 ${_maps_dir}/mixed_check.py
    $<TARGET_FILE:tolvek_script> ${TEST_DATA_DIR}/model/1cbs.table ${TEST_DATA_DIR})
  set_tests_properties(maps_mixed_1cbs PROPERTIES
    ENVIRONMENT "${_maps_env}" SKIP_RETURN_CODE 77)
endif()
