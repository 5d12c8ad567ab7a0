# qv_module(<target>
#           [SOURCE_DIRS dir...]      directories whose *.cpp/*.cc form the library
#                                     (default: the module directory itself)
#           [INCLUDE_DIRS dir...]     public include directories (default: SOURCE_DIRS
#                                     plus include/ when present)
#           [DEPS target...]          public link dependencies
#           [TEST_DEPS target...])    extra link dependencies of the module's tests
#
# Builds one static library per module. When the module has a test/ folder with
# *.cpp files they are compiled into <target>_tests, linked with the project's
# test main (fresh temporary HOME per process), and every test case becomes its
# own CTest test. A test/extra.cmake file, when present, is included afterwards
# for helper executables the tests need.
function(qv_module target)
  cmake_parse_arguments(M "" "" "SOURCE_DIRS;INCLUDE_DIRS;DEPS;TEST_DEPS" ${ARGN})
  if(NOT M_SOURCE_DIRS)
    set(M_SOURCE_DIRS .)
  endif()
  set(sources)
  set(includes)
  foreach(dir IN LISTS M_SOURCE_DIRS)
    get_filename_component(abs ${dir} ABSOLUTE)
    file(GLOB found CONFIGURE_DEPENDS ${abs}/*.cpp ${abs}/*.cc)
    list(APPEND sources ${found})
    list(APPEND includes ${abs})
  endforeach()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    list(APPEND includes ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  if(M_INCLUDE_DIRS)
    set(includes)
    foreach(dir IN LISTS M_INCLUDE_DIRS)
      get_filename_component(abs ${dir} ABSOLUTE)
      list(APPEND includes ${abs})
    endforeach()
  endif()
  if(NOT sources)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    if(NOT EXISTS ${stub})
      file(WRITE ${stub} "// module without sources yet\n")
    endif()
    set(sources ${stub})
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${includes})
  target_link_libraries(${target} PUBLIC ${M_DEPS} Threads::Threads)

  if(QV_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*.cpp)
    if(tests)
      add_executable(${target}_tests ${tests})
      target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test)
      target_link_libraries(${target}_tests PRIVATE ${target} ${M_TEST_DEPS}
                            qv_testmain GTest::gtest GTest::gmock)
      gtest_discover_tests(${target}_tests
                           DISCOVERY_MODE PRE_TEST
                           DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT ${QV_TEST_TIMEOUT})
    endif()
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test/extra.cmake)
      include(${CMAKE_CURRENT_SOURCE_DIR}/test/extra.cmake)
    endif()
  endif()
endfunction()
