# The transport tests use the logger's log capture and the utilities' counting
# helpers. The shared-memory accessor tests also start the utilities' helper
# child as a second process that holds a block's mutex or writes its counter.
target_include_directories(qv_messaging_tests PRIVATE ${PROJECT_SOURCE_DIR}/shared/utils/test
                           ${PROJECT_SOURCE_DIR}/logging/test)
if(TARGET qv_test_child)
  add_dependencies(qv_messaging_tests qv_test_child)
  target_compile_definitions(qv_messaging_tests PRIVATE QV_TEST_CHILD_PATH="$<TARGET_FILE:qv_test_child>")
endif()
# The shared-memory tests talk to the stand-in Vek, which serves shared memory.
target_link_libraries(qv_messaging_tests PRIVATE qv_standins)
# The publishing test fills every channel type with the protobuf tests' builders.
target_include_directories(qv_messaging_tests PRIVATE ${PROJECT_SOURCE_DIR}/messaging/protobuf/test)
