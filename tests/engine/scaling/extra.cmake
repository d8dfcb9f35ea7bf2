# The minimiser benchmark binary (run by bench/scaling/bench_cg.py, not by CTest).
add_executable(bench_cg ${CMAKE_SOURCE_DIR}/bench/scaling/bench_cg.cpp)
target_include_directories(bench_cg PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(bench_cg PRIVATE tolvek_engine)

# The likelihood benchmark binary (run by bench/scaling/bench_likelihood.py).
add_executable(bench_likelihood ${CMAKE_SOURCE_DIR}/bench/scaling/bench_likelihood.cpp)
target_include_directories(bench_likelihood PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(bench_likelihood PRIVATE tolvek_engine)
