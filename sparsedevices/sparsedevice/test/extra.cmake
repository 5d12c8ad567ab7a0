# The tests share the configuration model's test helpers and watch log
# records through the logger's capture handler.
target_include_directories(qv_sparsedevice_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/shared/virtualdevicedatatypes/test
  ${PROJECT_SOURCE_DIR}/logging/test)
# The device tests run against the in-process stand-in Vek, and build
# envelopes with the transport tests' helpers; the request tests drive a
# device's request server with the transport tests' raw ZeroMQ peers.
target_include_directories(qv_sparsedevice_tests PRIVATE ${PROJECT_SOURCE_DIR}/messaging/test)
target_sources(qv_sparsedevice_tests PRIVATE ${PROJECT_SOURCE_DIR}/messaging/test/rawzmqpeer.cpp)
target_link_libraries(qv_sparsedevice_tests PRIVATE qv_standins)
target_sources(qv_sparsedevice_tests PRIVATE ${PROJECT_SOURCE_DIR}/messaging/test/rawzmqpeer.cpp)
