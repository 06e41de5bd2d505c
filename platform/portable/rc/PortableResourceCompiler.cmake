# The portable resource compiler: puts a resource script (.rc) into a module
# of the portable build, as windres and the linker put it into a Windows DLL.
#
#   lumareel_add_portable_resources(<target> <script.rc>
#                                   [INCLUDE_DIRECTORIES <dir>...])
#
# creates the OBJECT library <target>; link it into the module. Two stages:
#  1. The C preprocessor expands the script exactly as windres has it
#     expanded (-x c, RC_INVOKED defined, no other predefined or system
#     macros), with this directory's winresrc.h standing in for the Windows
#     SDK's; line markers are kept so that messages name the .rc's own lines.
#  2. lumareel-rc checks the expanded script with the portable dialog
#     manager's own parser (an error fails the build) and writes a C++ source
#     holding the text and a registration object (resource_module.h), which
#     at load time files the text under the module's instance handle (its base
#     address) and at unload time withdraws it.
# The script stays the one source of truth: the dialog manager reads the
# templates from this text at run time.
set(LUMAREEL_PORTABLE_RC_DIR ${CMAKE_CURRENT_LIST_DIR})

function(lumareel_add_portable_resources target script)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "INCLUDE_DIRECTORIES")
  get_filename_component(script_path ${script} ABSOLUTE)
  get_filename_component(script_name ${script} NAME)
  file(RELATIVE_PATH source_name ${PROJECT_SOURCE_DIR} ${script_path})
  set(expanded ${CMAKE_CURRENT_BINARY_DIR}/${script_name}.i)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${script_name}.cpp)

  set(include_flags -I${LUMAREEL_PORTABLE_RC_DIR})
  foreach(dir IN LISTS arg_INCLUDE_DIRECTORIES)
    list(APPEND include_flags -I${dir})
  endforeach()

  add_custom_command(
    OUTPUT ${expanded}
    COMMAND ${CMAKE_CXX_COMPILER} -E -x c -undef -nostdinc -DRC_INVOKED ${include_flags}
            -MD -MF ${expanded}.d -MT ${expanded} -o ${expanded} ${script_path}
    MAIN_DEPENDENCY ${script_path}
    DEPENDS ${LUMAREEL_PORTABLE_RC_DIR}/winresrc.h
    DEPFILE ${expanded}.d
    COMMENT "Preprocessing resource script ${source_name}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND lumareel-rc ${expanded} ${generated} ${source_name}
    DEPENDS ${expanded} lumareel-rc
    COMMENT "Compiling resource script ${source_name}"
    VERBATIM)

  add_library(${target} OBJECT ${generated})
  target_link_libraries(${target} PUBLIC lumareel_platform)
endfunction()
