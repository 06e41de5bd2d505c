# The settings dialog and summary, the Linux platform's dialog manager and the
# compiled resources, and the plug-in library as a host loads it.

# In-process: the dialog code, the settings and the compiled "CONFIG"
# template linked into the test program itself.
add_executable(config_test config_test.cpp)
target_link_libraries(config_test PRIVATE
  lumareel_config lumareel_settings lumareel_resources lumareel_platform GTest::gtest_main util)

# The test compares what the program embeds with the resource compiler's
# output, and reads the generated version header.
target_compile_definitions(config_test PRIVATE LUMAREEL_RES_FILE="${LUMAREEL_RES_FILE}")
target_include_directories(config_test PRIVATE ${PROJECT_BINARY_DIR}/resources)
gtest_discover_tests(config_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)

# Through the library as a host uses it: dlopen, the one export, the table.
add_executable(library_test library_test.cpp)
target_link_libraries(library_test PRIVATE lumareel_platform lumareel_test_support GTest::gtest_main ${CMAKE_DL_LIBS})
target_compile_definitions(library_test PRIVATE
  LUMAREEL_PLUGIN_PATH="$<TARGET_FILE:lumareel>"
  LUMAREEL_VERSION_U16=u"${PROJECT_VERSION}")
add_dependencies(library_test lumareel)
gtest_discover_tests(library_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)
