# The GIF block walker (gif/), on giflib's files.
find_package(GIF REQUIRED)

add_executable(gif_block_walker_test ${CMAKE_CURRENT_LIST_DIR}/gif_block_walker_test.cpp)
target_link_libraries(gif_block_walker_test PRIVATE lumareel_gif GIF::GIF GTest::gtest_main)
gtest_discover_tests(gif_block_walker_test)
