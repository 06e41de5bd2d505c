# lumareel-host: unit tests of its parts, and end-to-end tests that run the
# host binary with lumareel.dir2 and decode the GIFs with ffprobe and Pillow.
add_executable(host_test ${CMAKE_CURRENT_LIST_DIR}/host_test.cpp)
target_link_libraries(host_test PRIVATE lumareel_host_core lumareel_gif GTest::gtest_main)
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

# One ctest test per group of end-to-end cases in host_test.py.
foreach(group DefaultJob RawFrames FfmpegInput Converting Timing Pipes Settings Cancellation BadInput Overwriting Signals
               Totals Ends Disks Limits TemporaryCopies ChosenMoments ForeignFaults ProtocolNames
               MappedStops ClosedStandardStreams LargeSides)
  add_test(NAME host.e2e.${group}
           COMMAND ${PYTHON_WITH_PIL} ${CMAKE_CURRENT_LIST_DIR}/host_test.py ${group})
  # A generous bound, only so that a hung export cannot stall the run.
  set_tests_properties(host.e2e.${group} PROPERTIES
    ENVIRONMENT "LUMAREEL_HOST=$<TARGET_FILE:lumareel-host>;LUMAREEL_PLUGIN=$<TARGET_FILE:lumareel>;LUMAREEL_INTERPOSING_PLUGIN=$<TARGET_FILE:interposed_plugin>;LUMAREEL_BASH_COMPLETION=${lumareel_bash_completion}"
    TIMEOUT 300)
endforeach()
