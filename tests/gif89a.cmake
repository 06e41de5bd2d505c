# The GIF encoder (gif/), checked against giflib's decoder and Pillow's.
find_package(GIF REQUIRED)

add_executable(gif89a_test ${CMAKE_CURRENT_LIST_DIR}/gif89a_test.cpp)
target_link_libraries(gif89a_test PRIVATE lumareel_gif lumareel_test_support GIF::GIF GTest::gtest_main)
if(PYTHON_WITH_PIL)
  target_compile_definitions(gif89a_test PRIVATE
    LUMAREEL_PILLOW_PYTHON="${PYTHON_WITH_PIL}"
    LUMAREEL_PILLOW_CHECKER="${CMAKE_CURRENT_LIST_DIR}/pillow_gif_indices.py")
endif()

gtest_discover_tests(gif89a_test)
