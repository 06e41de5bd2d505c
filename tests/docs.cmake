# The README's pictures, as users see them.
add_test(NAME docs.dialog_picture
  COMMAND ${PYTHON_WITH_PIL} ${CMAKE_CURRENT_LIST_DIR}/docs_test.py ${PROJECT_SOURCE_DIR}/docs/dialog.png)
