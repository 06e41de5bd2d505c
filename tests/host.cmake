# lumareel-host: unit tests of its parts, and end-to-end tests that run the
# host binary with lumareel.dir2 and decode the GIFs with ffprobe and Pillow.
file(GLOB host_unit_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/host/*_test.cpp)
add_executable(host_test ${host_unit_tests})
target_link_libraries(host_test PRIVATE lumareel_host_cli lumareel_converter GTest::gtest_main)
# The README, whose prose must name every option.
target_compile_definitions(host_test PRIVATE LUMAREEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
gtest_discover_tests(host_test TEST_PREFIX host. DISCOVERY_TIMEOUT 30)

# A plug-in that passes everything on to lumareel.dir2 and meets the host
# with a cut file, a renamed folder or a signal at a chosen frame
# (support/interposed_plugin.cpp), for races the tests must not leave to chance.
add_library(interposed_plugin MODULE ${CMAKE_CURRENT_LIST_DIR}/support/interposed_plugin.cpp)
target_include_directories(interposed_plugin PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(interposed_plugin PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(interposed_plugin PROPERTIES OUTPUT_NAME interposed-plugin PREFIX "" SUFFIX ".dir2")
add_dependencies(interposed_plugin lumareel)

# One ctest test per group of end-to-end cases (a TestCase class), each in
# the file of its part of the host, tests/host/AREA_test.py: a row a file,
# its name first.
set(host_e2e_groups
  session DefaultJob Settings Cancellation
  frames RawFrames MappedStops LargeSides
  convert FfmpegInput Converting Timing Pipes BadInput ProtocolNames
  cli Overwriting ClosedStandardStreams
  system Signals Totals Ends Disks Limits TemporaryCopies ChosenMoments Killed ForeignFaults)
set(host_e2e_area "")
foreach(word IN LISTS host_e2e_groups)
  if(word MATCHES "^[a-z]")
    set(host_e2e_area ${word})
    continue()
  endif()
  set(group ${word})
  add_test(NAME host.e2e.${group}
           COMMAND ${PYTHON_WITH_PIL} ${CMAKE_CURRENT_LIST_DIR}/host/${host_e2e_area}_test.py ${group})
  # A generous bound, only so that a hung export cannot stall the run.
  set_tests_properties(host.e2e.${group} PROPERTIES
    ENVIRONMENT "LUMAREEL_HOST=$<TARGET_FILE:lumareel-host>;LUMAREEL_PLUGIN=$<TARGET_FILE:lumareel>;LUMAREEL_INTERPOSING_PLUGIN=$<TARGET_FILE:interposed_plugin>;LUMAREEL_BASH_COMPLETION=${lumareel_bash_completion}"
    TIMEOUT 300)
endforeach()
