# The committed space-group database and symmetry references are exactly what
# the generator writes from python3-gemmi (skipped when gemmi is absent).
add_test(NAME crystal_spgbase_reproduces
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/gen_spgbase.py --check)
set_tests_properties(crystal_spgbase_reproduces PROPERTIES SKIP_RETURN_CODE 77)
