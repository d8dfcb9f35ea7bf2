# Benchmark driver of the real-space target (bench/target/realspace_bench.py
# runs it); built with the tests, not run by CTest.
if(EXISTS ${CMAKE_SOURCE_DIR}/bench/target/realspace_bench.cpp)
  add_executable(realspace_bench ${CMAKE_SOURCE_DIR}/bench/target/realspace_bench.cpp)
  target_include_directories(realspace_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(realspace_bench PRIVATE tolvek_engine)
endif()
