# The transport tests use the utilities' log capture helpers.
target_include_directories(qv_messaging_tests PRIVATE ${PROJECT_SOURCE_DIR}/shared/utils/test)
