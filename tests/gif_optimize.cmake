# The GIF optimiser (gif/optimize): its GIFs composited from giflib's frames.
add_executable(gif_optimize_test ${CMAKE_CURRENT_LIST_DIR}/gif_optimize_test.cpp)
target_link_libraries(gif_optimize_test PRIVATE lumareel_gif_optimize lumareel_test_support GTest::gtest_main)
gtest_discover_tests(gif_optimize_test DISCOVERY_TIMEOUT 30)

# Its coder of pixels that may be either of two indices, read back by giflib.
add_executable(gif_either_index_coder_test ${CMAKE_CURRENT_LIST_DIR}/gif_either_index_coder_test.cpp)
target_link_libraries(gif_either_index_coder_test PRIVATE lumareel_gif_optimize lumareel_test_support GTest::gtest_main)
gtest_discover_tests(gif_either_index_coder_test DISCOVERY_TIMEOUT 30)

# lumareel-host --optimize end to end: its GIFs against the plain ones,
# composited by giflib and by Pillow; stops and a full disk while it runs.
foreach(group Content Stops)
  add_test(NAME host.e2e.Optimize${group}
           COMMAND ${PYTHON_WITH_PIL} ${CMAKE_CURRENT_LIST_DIR}/host/optimize_test.py ${group})
  set_tests_properties(host.e2e.Optimize${group} PROPERTIES
    ENVIRONMENT "LUMAREEL_HOST=$<TARGET_FILE:lumareel-host>"
    TIMEOUT 300)
endforeach()
