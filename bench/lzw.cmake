# Speed of the portable GIF encoder's LZW coding.
add_executable(bench_lzw ${CMAKE_CURRENT_LIST_DIR}/bench_lzw.cpp)
target_link_libraries(bench_lzw PRIVATE lumareel_platform benchmark::benchmark_main)
