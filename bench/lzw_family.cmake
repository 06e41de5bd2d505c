# The LZW coder's bytes against giflib's plain coding, on the random family
# of patchworks and on the overlay-style title (tests/support/patchwork.h),
# with the tests' giflib helpers.
if(TARGET lumareel_test_support)
  add_executable(bench_lzw_family ${CMAKE_CURRENT_LIST_DIR}/lzw_family.cpp)
  target_link_libraries(bench_lzw_family PRIVATE lumareel_gif lumareel_test_support)
endif()
