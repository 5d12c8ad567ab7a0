# The tests watch log records through the logger's capture handler.
target_include_directories(qv_vddt_tests PRIVATE ${PROJECT_SOURCE_DIR}/logging/test)
