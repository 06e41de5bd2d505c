# The converter's --optimize, file to file, for bench/optimize/run_optimize.py.
add_executable(gif_optimize_file ${CMAKE_CURRENT_LIST_DIR}/optimize/gif_optimize_file.cpp)
target_link_libraries(gif_optimize_file PRIVATE lumareel_gif_optimize)
