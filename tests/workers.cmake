# The portable platform's worker pool: jobs in parts and the side thread.
add_executable(workers_test ${CMAKE_CURRENT_LIST_DIR}/workers_test.cpp)
target_link_libraries(workers_test PRIVATE lumareel_platform GTest::gtest_main)
gtest_discover_tests(workers_test)
