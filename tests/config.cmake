# The settings dialog and summary, the portable dialog manager and the
# resource script, and the plug-in library as a host loads it.

# In-process: the dialog code, the settings and the compiled "CONFIG"
# template linked into the test program itself.
add_executable(config_test config_test.cpp)
target_link_libraries(config_test PRIVATE
  lumareel_config lumareel_settings lumareel_resources lumareel_platform GTest::gtest_main util)

# Where windres is installed, the test compares the portable reading of the
# script with windres's compiled template.
find_program(LUMAREEL_WINDRES NAMES x86_64-w64-mingw32-windres windres)
find_program(LUMAREEL_MINGW_GCC NAMES x86_64-w64-mingw32-gcc)
if(LUMAREEL_WINDRES AND LUMAREEL_MINGW_GCC)
  set(windres_output ${CMAKE_CURRENT_BINARY_DIR}/lumareel.res)
  add_custom_command(
    OUTPUT ${windres_output}
    COMMAND ${LUMAREEL_WINDRES} -I${PROJECT_SOURCE_DIR} -I${PROJECT_SOURCE_DIR}/resources
            ${PROJECT_SOURCE_DIR}/resources/lumareel.rc -O res -o ${windres_output}
    DEPENDS ${PROJECT_SOURCE_DIR}/resources/lumareel.rc ${PROJECT_SOURCE_DIR}/resources/lumareel.manifest
            ${PROJECT_SOURCE_DIR}/config/config_ids.h
    COMMENT "Compiling resources/lumareel.rc with windres for comparison"
    VERBATIM)
  add_custom_target(lumareel_windres_res DEPENDS ${windres_output})
  add_dependencies(config_test lumareel_windres_res)
  target_compile_definitions(config_test PRIVATE LUMAREEL_WINDRES_RES="${windres_output}")
endif()
gtest_discover_tests(config_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)

# Through the library as a host uses it: dlopen, the one export, the table.
add_executable(library_test library_test.cpp)
target_link_libraries(library_test PRIVATE lumareel_platform lumareel_test_support GTest::gtest_main ${CMAKE_DL_LIBS})
target_compile_definitions(library_test PRIVATE
  LUMAREEL_PLUGIN_PATH="$<TARGET_FILE:lumareel>"
  LUMAREEL_VERSION_U16=u"${PROJECT_VERSION}")
add_dependencies(library_test lumareel)
gtest_discover_tests(library_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)
