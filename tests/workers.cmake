# The Linux platform's worker pool: jobs in parts and the side thread.
add_executable(workers_test ${CMAKE_CURRENT_LIST_DIR}/workers_test.cpp)
target_link_libraries(workers_test PRIVATE lumareel_platform GTest::gtest_main)
# The taskset case runs only under taskset (below).
gtest_discover_tests(workers_test TEST_FILTER -*FollowsTheCoresGivenByTaskset)

# The pool under taskset: one core allowed, one worker, however many cores the
# machine has.
find_program(TASKSET taskset)
if(TASKSET)
  add_test(NAME workers.taskset_one_core
           COMMAND ${TASKSET} -c 0 $<TARGET_FILE:workers_test>
                   --gtest_filter=WorkerCount.FollowsTheCoresGivenByTaskset)
  set_tests_properties(workers.taskset_one_core PROPERTIES ENVIRONMENT LUMAREEL_EXPECTED_WORKERS=1)
endif()
