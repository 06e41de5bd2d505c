# Removes what `cmake --install` put in place, as its manifest lists it, and
# then every folder of the installation that this leaves empty, up to (not
# including) the prefix the host was installed under. Files already gone are
# passed over.
#
# Usage: cmake -D MANIFEST=build/native/install_manifest.txt -P cmake/Uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "Nothing to uninstall: ${MANIFEST} does not exist (run cmake --install first)")
endif()
file(STRINGS "${MANIFEST}" installed)

# The prefix: where bin/lumareel-host sits.
set(prefix "")
foreach(path IN LISTS installed)
  if(path MATCHES "^(.*)/bin/lumareel-host$")
    set(prefix "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(prefix STREQUAL "")
  message(FATAL_ERROR "${MANIFEST} lists no bin/lumareel-host")
endif()

set(folders "")
foreach(path IN LISTS installed)
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing ${path}")
    file(REMOVE "${path}")
    if(EXISTS "${path}" OR IS_SYMLINK "${path}")
      message(FATAL_ERROR "Could not remove ${path}")
    endif()
  endif()
  cmake_path(GET path PARENT_PATH folder)
  list(APPEND folders "${folder}")
endforeach()

# From each file's folder upwards while they are empty: a folder shared by
# two files goes once the second one's walk finds it empty.
list(REMOVE_DUPLICATES folders)
foreach(folder IN LISTS folders)
  while(IS_DIRECTORY "${folder}" AND NOT folder STREQUAL prefix)
    cmake_path(IS_PREFIX prefix "${folder}" NORMALIZE inside)
    file(GLOB left "${folder}/*" "${folder}/.*")
    if(NOT inside OR left)
      break()
    endif()
    message(STATUS "Removing the empty folder ${folder}")
    file(REMOVE_RECURSE "${folder}") # empty, as just seen
    cmake_path(GET folder PARENT_PATH folder)
  endwhile()
endforeach()
file(REMOVE "${MANIFEST}")
