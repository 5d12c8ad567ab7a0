# The tests share the configuration model's test helpers and watch log
# records through the logger's capture handler.
target_include_directories(qv_sparsedevice_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/shared/virtualdevicedatatypes/test
  ${PROJECT_SOURCE_DIR}/logging/test)
