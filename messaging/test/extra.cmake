# The transport tests use the utilities' log capture helpers; the channel
# tests also capture records with the logger's test handler.
target_include_directories(qv_messaging_tests PRIVATE ${PROJECT_SOURCE_DIR}/shared/utils/test
                                                      ${PROJECT_SOURCE_DIR}/logging/test)
