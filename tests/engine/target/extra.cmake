# Benchmark programs of the target folder, built with the tests, not run by
# CTest: the gradient benchmark (bench/target/bench_gradient.py runs it), the
# real-space target's (bench/target/realspace_bench.py) and the diagonal
# Hessian routes' (bench/target/bench_hessian.py).
foreach(_bench bench_gradient realspace_bench bench_hessian)
  if(BUILD_BENCH AND EXISTS ${CMAKE_SOURCE_DIR}/bench/target/${_bench}.cpp)
    add_executable(${_bench} ${CMAKE_SOURCE_DIR}/bench/target/${_bench}.cpp)
    target_include_directories(${_bench} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${_bench} PRIVATE tolvek_engine)
  endif()
endforeach()
