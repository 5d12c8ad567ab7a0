# qv_proto_library(<target> <proto files...>)
#
# Runs protoc over the given .proto files into this directory's build tree
# (flat: files import each other by bare file name) and builds one library on
# the protobuf lite runtime (static; shared in the sanitizer builds). Generated
# code is compiled without warnings of our own; its headers are included as
# system headers.
function(qv_proto_library target)
  set(protos ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated)
  file(MAKE_DIRECTORY ${out})
  set(sources)
  foreach(proto IN LISTS protos)
    get_filename_component(abs ${proto} ABSOLUTE)
    get_filename_component(base ${proto} NAME_WE)
    set(cc ${out}/${base}.pb.cc)
    set(h ${out}/${base}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND protobuf::protoc --cpp_out=${out} -I ${CMAKE_CURRENT_SOURCE_DIR} ${abs}
      DEPENDS ${abs} ${protos} protobuf::protoc
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      COMMENT "protoc ${base}.proto"
      VERBATIM)
    list(APPEND sources ${cc})
  endforeach()
  if(NOT sources)
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    if(NOT EXISTS ${sources})
      file(WRITE ${sources} "// no schemas yet\n")
    endif()
  endif()
  set_source_files_properties(${sources} PROPERTIES COMPILE_OPTIONS "-w")
  # The generated code is large, and the sanitizers instrument it several times
  # over (UndefinedBehaviorSanitizer alone triples it): in the sanitizer builds
  # it is one shared library instead of a copy in every executable, which takes
  # about a third off those build trees.
  if(QV_SANITIZE OR QV_TSAN)
    set(kind SHARED)
  else()
    set(kind STATIC)
  endif()
  add_library(${target} ${kind} ${sources})
  target_include_directories(${target} SYSTEM PUBLIC ${out})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf-lite Threads::Threads)
endfunction()
