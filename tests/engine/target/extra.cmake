# Benchmark programs of the target folder, built with the tests, not run by
# CTest: the gradient benchmark (bench/target/bench_gradient.py runs it) and
# the real-space target's (bench/target/realspace_bench.py).
foreach(_bench bench_gradient realspace_bench)
  if(EXISTS ${CMAKE_SOURCE_DIR}/bench/target/${_bench}.cpp)
    add_executable(${_bench} ${CMAKE_SOURCE_DIR}/bench/target/${_bench}.cpp)
    target_include_directories(${_bench} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${_bench} PRIVATE tolvek_engine)
  endif()
endforeach()
