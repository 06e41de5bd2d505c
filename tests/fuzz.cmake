# Fuzz targets (tests/fuzz). Each target's source defines
# LLVMFuzzerTestOneInput and keeps a small corpus in tests/fuzz/<name>/.
# Every input that once found a fault stays, under a name that says what it
# found, in tests/fuzz/crashers/<name>/ (see tests/README.md).
#
# Every build links each target with a plain main that replays the corpus,
# and ctest runs it (fuzz.<name>). With LUMAREEL_FUZZ (clang), the build also
# makes fuzz_<name>, the same target linked with libFuzzer, for
# scripts/fuzz.sh; the target `fuzzers` builds them all.
set(lumareel_fuzz_dir ${CMAKE_CURRENT_LIST_DIR}/fuzz)
add_custom_target(fuzzers)

function(lumareel_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES")
  list(TRANSFORM arg_SOURCES PREPEND ${lumareel_fuzz_dir}/)
  add_executable(fuzz_${name}_replay ${lumareel_fuzz_dir}/replay_main.cpp ${arg_SOURCES})
  target_link_libraries(fuzz_${name}_replay PRIVATE ${arg_LIBRARIES})
  file(GLOB crashers CONFIGURE_DEPENDS ${lumareel_fuzz_dir}/crashers/${name}/*)
  add_test(NAME fuzz.${name} COMMAND fuzz_${name}_replay ${lumareel_fuzz_dir}/${name} ${crashers})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  # The same replay in a temporary folder of its own, which it must leave as
  # it found it: a fuzzing campaign runs a target many times.
  add_test(NAME fuzz.${name}.leaves_no_files
           COMMAND sh -c [[tmp=$(mktemp -d) || exit 1; TMPDIR=$tmp "$@"; status=$?; left=$(ls -A "$tmp");
                           rm -rf "$tmp"; [ -z "$left" ] || { echo "left in the temporary folder: $left"; exit 1; }
                           exit $status]] sh $<TARGET_FILE:fuzz_${name}_replay> ${lumareel_fuzz_dir}/${name} ${crashers})
  set_tests_properties(fuzz.${name}.leaves_no_files PROPERTIES LABELS fuzz TIMEOUT 300)
  if(LUMAREEL_FUZZ)
    add_executable(fuzz_${name} ${arg_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE ${arg_LIBRARIES})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers fuzz_${name})
  endif()
endfunction()

# The export as a hostile host drives it.
lumareel_fuzz_target(export SOURCES export_fuzz.cpp LIBRARIES lumareel_export lumareel_test_support)
# The splice on arbitrary frame streams.
lumareel_fuzz_target(splice SOURCES splice_fuzz.cpp LIBRARIES lumareel_export lumareel_test_support)
# The GIF encoder's LZW coding, round trip through giflib.
lumareel_fuzz_target(lzw SOURCES lzw_fuzz.cpp LIBRARIES lumareel_gif lumareel_test_support)
# The GIF block walker on any bytes, from memory and from a stream, against giflib.
lumareel_fuzz_target(gif_blocks SOURCES gif_blocks_fuzz.cpp LIBRARIES lumareel_gif lumareel_test_support)
# Widening and quantisation against a reference.
lumareel_fuzz_target(quantise SOURCES quantise_fuzz.cpp LIBRARIES lumareel_export lumareel_float_pixel_kernels)
# The dialog's number reading, through the real dialog and a wide one.
lumareel_fuzz_target(dialog_number SOURCES dialog_number_fuzz.cpp
  LIBRARIES lumareel_config lumareel_settings lumareel_resources lumareel_platform)
# The GIF optimiser on random frame sequences, and the reader on any file.
lumareel_fuzz_target(gif_optimize SOURCES gif_optimize_fuzz.cpp LIBRARIES lumareel_gif_optimize lumareel_test_support)
# The reference host's command line and raw frame input.
lumareel_fuzz_target(host_input SOURCES host_input_fuzz.cpp LIBRARIES lumareel_host_cli)
