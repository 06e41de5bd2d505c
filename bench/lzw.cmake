# Speed of the GIF encoder's LZW coding.
add_executable(bench_lzw ${CMAKE_CURRENT_LIST_DIR}/bench_lzw.cpp)
target_link_libraries(bench_lzw PRIVATE lumareel_gif benchmark::benchmark_main)
