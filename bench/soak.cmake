# Long and huge exports (bench/soak.cpp), run by scripts/soak.sh, never by
# the tests: they take minutes and gigabytes.
add_executable(soak ${CMAKE_CURRENT_LIST_DIR}/soak.cpp)
target_link_libraries(soak PRIVATE lumareel_test_support ${CMAKE_DL_LIBS})
target_include_directories(soak PRIVATE ${PROJECT_SOURCE_DIR})
add_dependencies(soak lumareel)
