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

if(BUILD_BENCH AND EXISTS ${CMAKE_SOURCE_DIR}/bench/model/bench_model.cpp)
  add_executable(bench_model ${CMAKE_SOURCE_DIR}/bench/model/bench_model.cpp)
  target_include_directories(bench_model PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(bench_model PRIVATE tolvek_engine)
endif()

if(BUILD_BENCH AND EXISTS ${CMAKE_SOURCE_DIR}/bench/model/bench_sf_fft.cpp)
  add_executable(bench_sf_fft ${CMAKE_SOURCE_DIR}/bench/model/bench_sf_fft.cpp)
  target_include_directories(bench_sf_fft PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(bench_sf_fft PRIVATE tolvek_engine)
endif()

if(BUILD_BENCH AND EXISTS ${CMAKE_SOURCE_DIR}/bench/model/bench_density.cpp)
  add_executable(bench_density ${CMAKE_SOURCE_DIR}/bench/model/bench_density.cpp)
  target_include_directories(bench_density PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(bench_density PRIVATE tolvek_engine)
endif()

if(BUILD_BENCH AND EXISTS ${CMAKE_SOURCE_DIR}/bench/model/bench_mask.cpp)
  add_executable(bench_mask ${CMAKE_SOURCE_DIR}/bench/model/bench_mask.cpp)
  target_include_directories(bench_mask PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(bench_mask PRIVATE tolvek_engine)
endif()

# XFCC end to end through tolvek_script --model: Fc written by WRIT REFL and
# read back with gemmi against the exact sums of tools/gen_fc_reference.py
# (absolute scale), the sub-grid against the whole grid, REPL, and the bad
# input table. Skipped (77) where gemmi is missing.
if(TARGET tolvek_script)
  set(_xfcc /usr/bin/python3 ${_model_dir}/xfcc_check.py)
  set(_xfcc_args --tolvek-script $<TARGET_FILE:tolvek_script> --data ${TEST_DATA_DIR}
      --work ${CMAKE_CURRENT_BINARY_DIR}/xfcc_work)
  set(_five "ATMF H 5 C 5 N 5 O 5 S 5 P 5")
  # name | arguments after the mode, separated by commas
  set(_xfcc_fc
    "Fc1cbsGemmi|--model,1cbs,--column,gx,--xfor,${_five},--ecut,1e-5"
    "Fc1cbsCctbx|--model,1cbs,--column,cx,--xfor,${_five},--ecut,1e-5"
    "Fc1yjpGemmi|--model,1yjp,--column,gx,--xfor,${_five},--ecut,1e-5"
    "Fc6c83AnisoCctbx|--model,6c83,--column,cx,--xfor,${_five},--ecut,1e-5"
    "Fc1cbsTwoTermDefaults|--model,1cbs,--column,c2,--r-max,0.02,--phase-max,2"
    "Fc6c83TwoTermDefaults|--model,6c83,--column,c2,--r-max,0.02,--phase-max,2"
    "Fc1cbsNeutron|--model,1cbs,--column,gn,--xfor,DIFF NEUTRON,--ecut,1e-5"
    "Fc1yjpNeutron|--model,1yjp,--column,gn,--xfor,DIFF NEUTRON,--ecut,1e-5"
  )
  set(_xfcc_names)
  foreach(_case ${_xfcc_fc})
    string(REPLACE "|" ";" _f "${_case}")
    list(GET _f 0 _name)
    list(GET _f 1 _args)
    string(REPLACE "," ";" _args "${_args}")
    add_test(NAME engine_model.Xfcc${_name} COMMAND ${_xfcc} fc ${_xfcc_args} ${_args})
    list(APPEND _xfcc_names engine_model.Xfcc${_name})
  endforeach()
  add_test(NAME engine_model.XfccSubGridEqualsWholeGrid
           COMMAND ${_xfcc} pair ${_xfcc_args} --model 1cbs --memory 5)
  add_test(NAME engine_model.XfccReplaceFromFile COMMAND ${_xfcc} repl ${_xfcc_args})
  add_test(NAME engine_model.XfccBadInput COMMAND ${_xfcc} bad ${_xfcc_args})
  list(APPEND _xfcc_names engine_model.XfccSubGridEqualsWholeGrid
       engine_model.XfccReplaceFromFile engine_model.XfccBadInput)
  set_tests_properties(${_xfcc_names} PROPERTIES
    ENVIRONMENT "VEYLA_DATA=${ENGINE_DATA_DIR}" SKIP_RETURN_CODE 77)
endif()

# The model route (scale with bulk solvent, likelihood, sigmaA map, XFCC CALC
# and SCAL with the structure factors written) on 1, 2 and 8 threads: printed
# text, map and reflection files the same bit for bit, both files read back
# by gemmi.
if(TARGET tolvek_script)
  add_test(NAME engine_model.ModelRouteEqualOnThreads
           COMMAND /usr/bin/python3 ${_model_dir}/threads_check.py
                   --tolvek-script $<TARGET_FILE:tolvek_script> --data ${TEST_DATA_DIR}
                   --work ${CMAKE_CURRENT_BINARY_DIR}/threads_work)
  set_tests_properties(engine_model.ModelRouteEqualOnThreads PROPERTIES
    ENVIRONMENT "VEYLA_DATA=${ENGINE_DATA_DIR}")
endif()

# The bulk-solvent mask: of a cell far beyond the memory budget it is refused
# before it is made, with the real figures, and the run's peak stays low; on
# the engine's own grid whatever grid is asked (5dpv with mmtbx-made
# amplitudes: R and free R on asked grids, coarser, finer and in pieces under
# a budget, within 0.002 of the engine's grid, and that within 0.01 of
# mmtbx's with the same radii); on a grid of its own whatever the data's limit
# (1cbs at 1.8 to 6 A, 5dpv and 6c83 with mmtbx-made data: one solvent share,
# R and free R against mmtbx's with the same radii on a fine step).
if(TARGET tolvek_script)
  # name | script | working folder
  foreach(_case "SolventMaskMemoryBudget|mask_memory_check.py|mask_memory_work"
                "SolventMaskKeepsTheEngineGrid|solvent_grid_check.py|solvent_grid_work"
                "SolventMaskAtEveryLimit|mask_limits_check.py|mask_limits_work")
    string(REPLACE "|" ";" _f "${_case}")
    list(GET _f 0 _name)
    list(GET _f 1 _script)
    list(GET _f 2 _work)
    add_test(NAME engine_model.${_name}
             COMMAND /usr/bin/python3 ${_model_dir}/${_script}
                     --tolvek-script $<TARGET_FILE:tolvek_script> --data ${TEST_DATA_DIR}
                     --work ${CMAKE_CURRENT_BINARY_DIR}/${_work})
    set_tests_properties(engine_model.${_name} PROPERTIES
      ENVIRONMENT "VEYLA_DATA=${ENGINE_DATA_DIR}")
  endforeach()
  # A sanitizer's shadow memory and the freed blocks it holds back count in a
  # run's resident memory: the budget check then reads the engine's own count.
  if(SANITIZE)
    set_tests_properties(engine_model.SolventMaskMemoryBudget PROPERTIES
      ENVIRONMENT "VEYLA_DATA=${ENGINE_DATA_DIR};TOLVEK_TEST_SANITIZED=1")
  endif()
endif()

# One check of the structure factors against cctbx: NAME runs SCRIPT of this
# folder with ARGS through the test-only script runner, skipped (77) where
# gemmi or cctbx is missing.
function(fc_check name script)
  add_test(NAME engine_model.${name}
           COMMAND /usr/bin/python3 ${_model_dir}/${script} ${ARGN}
                   --tolvek-script $<TARGET_FILE:tolvek_script> --data ${TEST_DATA_DIR})
  set_tests_properties(engine_model.${name} PROPERTIES
    ENVIRONMENT "VEYLA_DATA=${ENGINE_DATA_DIR}" SKIP_RETURN_CODE 77)
endfunction()

# The default density radii against cctbx direct sums (every shell within 1%)
# at the model's own B, B + 60 and B = 100, and on 6c83 written in P 1
# (19,748 atoms); R and free R of the default radii within 0.005 of ECUT 1e-5
# at high B. Skipped (77) where gemmi or cctbx is missing.
if(TARGET tolvek_script)
  # name | arguments, separated by commas
  set(_cutoff_cases
    "OwnB|shells,1cbs,--b=own"
    "BPlus60|shells,1cbs,--b=+60"
    "B100|shells,1cbs,--b==100"
    "SixC83InP1|shells,6c83p1"
    "RBPlus60|rfactor,1cbs,--b=+60"
    "RB100|rfactor,1cbs,--b==100"
  )
  foreach(_case ${_cutoff_cases})
    string(REPLACE "|" ";" _f "${_case}")
    list(GET _f 0 _name)
    list(GET _f 1 _args)
    string(REPLACE "," ";" _args "${_args}")
    fc_check(DefaultRadii${_name} fc_cutoff_check.py ${_args})
  endforeach()
endif()

# The rule for the grid of the model's FFT structure factors against cctbx
# direct sums on 1cbs at its own B and at B + 60: warned exactly where the
# last shell's R(|F|) exceeds 1% (FRAC 0.33 to 0.6), and the advised FRAC
# within it. Skipped (77) where gemmi or cctbx is missing.
if(TARGET tolvek_script)
  foreach(_b own +60)
    string(REPLACE "+" "Plus" _name "${_b}")
    fc_check(FcGridRule1cbsB${_name} fc_grid_check.py --b=${_b})
  endforeach()
endif()

# The model's structure factors at default settings against cctbx direct
# sums with the five-Gaussian form factors (tools/gen_fc_shells_reference.py),
# one test per model and resolution, each at the model's own B, B + 60,
# B = 5 and B = 100: every shell within 1% and no warning. 3al1 is a 0.75 A
# model; 6c83 holds 19,748 atoms in its cell. Skipped (77) without gemmi.
if(TARGET tolvek_script)
  set(_fc_defaults
    "1cbs|0.7 1 1.5 2 3 4"
    "1yjp|0.7 1 1.5 2 3"
    "3al1|0.7 0.75 1 2 3 4"
    "6c83|1 2 3 4"
  )
  foreach(_case ${_fc_defaults})
    string(REPLACE "|" ";" _f "${_case}")
    list(GET _f 0 _model)
    list(GET _f 1 _resolutions)
    string(REPLACE " " ";" _resolutions "${_resolutions}")
    foreach(_d ${_resolutions})
      string(REPLACE "." "_" _dname "${_d}")
      fc_check(FcDefaults_${_model}_${_dname}A fc_shells_check.py ${_model} ${_d})
    endforeach()
  endforeach()
endif()

# The model's structure factors at the settings a script may ask (grids, B0,
# ECUT, form-factor rows, alone and together) against cctbx direct sums:
# every row within 1% in every shell, or said with an honest estimate and a
# cure that works, or stopped naming it; two models read in one job, each as
# if alone; B moved through the host API and waters added, each as a fresh
# job on the final state. Skipped (77) without gemmi.
if(TARGET tolvek_script)
  foreach(_group 1cbs_1_5 1cbs_1_8 1cbs_2 1cbs_4 1cbs_host_b 1cbs_mtz 1cbs_waters 1yjp_1 1yjp_1_5
                 1yjp_2 1yjp_3 3al1_0_75 3al1_1_8 random_p1_0_7)
    fc_check(FcAskedSettings_${_group} fc_settings_check.py ${_group})
  endforeach()
endif()

# Job sequences: each rows file of job_sequences/ (a table of jobs that
# change their state on the way, each against a fresh job on its final
# state; the row format is job_sequences_check.py's) is one test,
# JobSequences_<file stem>, with the time limit of every test
# (TEST_TIME_LIMIT), or, for a file that needs more, the seconds its TIMEOUT
# names, scaled as that limit is. Skipped (77) without gemmi.
if(TARGET tolvek_script)
  file(GLOB _sequence_rows CONFIGURE_DEPENDS ${_model_dir}/job_sequences/*.py)
  foreach(_rows ${_sequence_rows})
    get_filename_component(_group ${_rows} NAME_WE)
    set(_timeout ${TEST_TIME_LIMIT})
    file(STRINGS ${_rows} _limit REGEX "^TIMEOUT *= *[0-9]+")
    if(_limit)
      string(REGEX REPLACE "^TIMEOUT *= *([0-9]+).*" "\\1" _seconds "${_limit}")
      math(EXPR _timeout "${_seconds} * ${TEST_TIME_SCALE}")
    endif()
    add_test(NAME engine_model.JobSequences_${_group}
             COMMAND /usr/bin/python3 ${_model_dir}/job_sequences_check.py ${_rows}
                     --tolvek-script $<TARGET_FILE:tolvek_script> --data ${TEST_DATA_DIR}
                     --work ${CMAKE_CURRENT_BINARY_DIR}/job_sequences_work)
    set_tests_properties(engine_model.JobSequences_${_group} PROPERTIES
      ENVIRONMENT "VEYLA_DATA=${ENGINE_DATA_DIR}" SKIP_RETURN_CODE 77 TIMEOUT ${_timeout})
  endforeach()
endif()
