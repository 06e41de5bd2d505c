# The host's widening of ffmpeg's pixels (read by convert/run_convert.py).
add_executable(bench_host_frames ${CMAKE_CURRENT_LIST_DIR}/bench_host_frames.cpp)
target_link_libraries(bench_host_frames PRIVATE lumareel_reference_host benchmark::benchmark_main)
