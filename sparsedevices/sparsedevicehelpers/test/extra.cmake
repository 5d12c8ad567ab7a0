# A whole device application (one fake device) that the process tests and
# the benchmarks start as a child.
add_executable(sparsedevice_testapp ${CMAKE_CURRENT_SOURCE_DIR}/test/apps/testapplication_main.cpp)
target_include_directories(sparsedevice_testapp PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test)
target_link_libraries(sparsedevice_testapp PRIVATE qv_sparsedevicehelpers)
add_dependencies(qv_sparsedevicehelpers_tests sparsedevice_testapp)
target_compile_definitions(qv_sparsedevicehelpers_tests PRIVATE
                           QV_TESTAPP_PATH="$<TARGET_FILE:sparsedevice_testapp>")
