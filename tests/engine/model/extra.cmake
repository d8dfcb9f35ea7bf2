# Atom model: the committed form-factor tables rebuild byte for byte from
# their sources; scripts with a model table run through tolvek_script; the
# benchmark driver of bench/model is built beside the tests.
set(_model_dir ${CMAKE_CURRENT_SOURCE_DIR}/model)
add_test(NAME engine_model.FormFactorTablesRebuild
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/gen_formfactors.py --check
                 ${ENGINE_DATA_DIR}/xray)

# name | table | script | expected output (regular expression)
set(_model_scripts
  "ScriptOneCbs|1cbs.table|model_1cbs.tvk|end x-ray and crystal data settings"
  "ScriptHandmade|handmade.table|model_handmade.tvk|end x-ray and crystal data settings"
  "ScriptBadZ|bad_z104.table|model_xmol.tvk|tq_create_molsys\\(\\):\nmodel atom 2 \\(piece 0 atom 2\\): atomic number 104 is outside 0..103"
  "ScriptBadCharge|bad_charge150.table|model_xmol.tvk|model atom 1 \\(piece 0 atom 1\\): charge 150 of Mg does not fit an atom name"
  "ScriptBadNaN|bad_nan.table|model_xmol.tvk|model atom 1 \\(piece 1 atom 0\\): coordinate is not a finite number"
  "ScriptBadU|bad_u.table|model_xmol.tvk|model atom 1 \\(piece 0 atom 1\\): U \\(0.1 0.1 0.1 0.2 0 0\\) is not positive definite"
  "ScriptBadTableLine|bad_fields.table|model_xmol.tvk|line 3: an atom line needs 10 or 16 fields, found 9"
)
foreach(_case ${_model_scripts})
  string(REPLACE "|" ";" _f "${_case}")
  list(GET _f 0 _name)
  list(GET _f 1 _table)
  list(GET _f 2 _script)
  list(GET _f 3 _expect)
  add_test(NAME engine_model.${_name}
           COMMAND tolvek_script --model ${TEST_DATA_DIR}/model/${_table} ${_model_dir}/${_script})
  set_tests_properties(engine_model.${_name} PROPERTIES
    ENVIRONMENT "VEYLA_DATA=${ENGINE_DATA_DIR}"
    PASS_REGULAR_EXPRESSION "${_expect}")
endforeach()

if(EXISTS ${CMAKE_SOURCE_DIR}/bench/model/bench_model.cpp)
  add_executable(bench_model ${CMAKE_SOURCE_DIR}/bench/model/bench_model.cpp)
  target_include_directories(bench_model PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(bench_model PRIVATE tolvek_engine)
endif()

if(EXISTS ${CMAKE_SOURCE_DIR}/bench/model/bench_sf_fft.cpp)
  add_executable(bench_sf_fft ${CMAKE_SOURCE_DIR}/bench/model/bench_sf_fft.cpp)
  target_include_directories(bench_sf_fft PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(bench_sf_fft PRIVATE tolvek_engine)
endif()
