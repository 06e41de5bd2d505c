# The GIF optimiser (gif/optimize): its GIFs composited from giflib's frames.
add_executable(gif_optimize_test ${CMAKE_CURRENT_LIST_DIR}/gif_optimize_test.cpp)
target_link_libraries(gif_optimize_test PRIVATE lumareel_gif_optimize lumareel_test_support GTest::gtest_main)
gtest_discover_tests(gif_optimize_test DISCOVERY_TIMEOUT 30)
