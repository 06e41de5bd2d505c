# The export path: per-pixel arithmetic, the frame encoder and whole exports,
# decoded with giflib.
add_executable(export_test widen_quantise_test.cpp pixel_paths_test.cpp encode_frame_test.cpp export_test.cpp
  float_environment_test.cpp staged_output_test.cpp)
target_link_libraries(export_test PRIVATE lumareel_export lumareel_float_pixel_kernels lumareel_test_support GTest::gtest_main)
target_compile_definitions(export_test PRIVATE
  LUMAREEL_PILLOW_PYTHON="${PYTHON_WITH_PIL}"
  LUMAREEL_PILLOW_ANIMATION="${CMAKE_CURRENT_LIST_DIR}/pillow_animation.py")
gtest_discover_tests(export_test DISCOVERY_TIMEOUT 60)

# The library-entry notification on many threads at once. A program of its
# own, so that the tables are still empty when its first call fills them.
add_executable(library_entry_test library_entry_test.cpp ${PROJECT_SOURCE_DIR}/plugin/library_entry.cpp)
target_link_libraries(library_entry_test PRIVATE lumareel_export GTest::gtest_main)
gtest_discover_tests(library_entry_test DISCOVERY_TIMEOUT 60)
