# The native release: cmake --install and the Debian package (CPack), each
# run from a temporary folder with the host finding its plug-in by itself.
add_test(NAME release.install_and_deb
  COMMAND ${PYTHON_WITH_PIL} ${CMAKE_CURRENT_LIST_DIR}/release_test.py
          ${CMAKE_BINARY_DIR} ${PROJECT_VERSION} ${CMAKE_COMMAND} ${CMAKE_CPACK_COMMAND})
set_tests_properties(release.install_and_deb PROPERTIES TIMEOUT 600)
