# Golden files of the logging tests.
target_compile_definitions(qv_logging_tests PRIVATE
                           QV_LOGGING_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/test/data")
