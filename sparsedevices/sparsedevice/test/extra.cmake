# The tests share the configuration model's test helpers and watch log
# records through the logger's capture handler.
target_include_directories(qv_sparsedevice_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/shared/virtualdevicedatatypes/test
  ${PROJECT_SOURCE_DIR}/logging/test)
# The device tests run against the in-process stand-in Vek, and build
# envelopes with the transport tests' helpers.
target_include_directories(qv_sparsedevice_tests PRIVATE ${PROJECT_SOURCE_DIR}/messaging/test)
target_link_libraries(qv_sparsedevice_tests PRIVATE qv_standins)
target_sources(qv_sparsedevice_tests PRIVATE ${PROJECT_SOURCE_DIR}/messaging/test/rawzmqpeer.cpp)
