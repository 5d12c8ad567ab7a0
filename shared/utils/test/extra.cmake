# The helper program that cross-process tests start as a child: it writes to
# its standard streams, exits with a given code or signal, and holds named
# objects or file locks until its standard input closes.
add_executable(qv_test_child ${CMAKE_CURRENT_SOURCE_DIR}/test/helper/testchild.cpp)
target_link_libraries(qv_test_child PRIVATE qv_utils qv_logging)
if(TARGET qv_utils_tests)
  add_dependencies(qv_utils_tests qv_test_child)
  target_compile_definitions(qv_utils_tests PRIVATE
                             QV_TEST_CHILD_PATH="$<TARGET_FILE:qv_test_child>")
  # The log capture handler of the logger's tests.
  target_include_directories(qv_utils_tests PRIVATE ${PROJECT_SOURCE_DIR}/logging/test)
endif()
