# Writes CHANGELOG.md as a Debian changelog (policy 4.4), which a native
# package keeps as usr/share/doc/PACKAGE/changelog.gz: each "## VERSION" an
# entry, each list item a "*" line, its further lines indented under it.
# The entries are dated when this runs (SOURCE_DATE_EPOCH, where set, for a
# reproducible package).
#
# cmake -D SOURCE=CHANGELOG.md -D OUTPUT=changelog -D PACKAGE=name -D MAINTAINER="Name <address>" -P DebianChangelog.cmake
file(READ ${SOURCE} text)
string(REPLACE "\n" ";" lines "${text}")
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(out "")
set(open_entry FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^## (.+)$")
    if(open_entry)
      string(APPEND out "\n -- ${MAINTAINER}  ${date}\n\n")
    endif()
    string(APPEND out "${PACKAGE} (${CMAKE_MATCH_1}) unstable; urgency=medium\n\n")
    set(open_entry TRUE)
  elseif(NOT open_entry OR line STREQUAL "")
    # The title above the first entry, and the blank lines between items.
  elseif(line MATCHES "^- (.*)$")
    string(APPEND out "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  (.*)$")
    string(APPEND out "    ${CMAKE_MATCH_1}\n")
  else()
    string(APPEND out "  ${line}\n")
  endif()
endforeach()
if(open_entry)
  string(APPEND out "\n -- ${MAINTAINER}  ${date}\n")
endif()
file(WRITE ${OUTPUT} "${out}")
