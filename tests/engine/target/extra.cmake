# The gradient benchmark program (bench/target/bench_gradient.py runs it).
if(EXISTS ${CMAKE_SOURCE_DIR}/bench/target/bench_gradient.cpp)
  add_executable(bench_gradient ${CMAKE_SOURCE_DIR}/bench/target/bench_gradient.cpp)
  target_include_directories(bench_gradient PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(bench_gradient PRIVATE tolvek_engine)
endif()
