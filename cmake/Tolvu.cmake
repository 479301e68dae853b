# tolvu_library(<name> [LINKS ...]): one static library from every .cpp of the
# calling folder. Headers are included as "folder/file.hpp" from the top.
function(tolvu_library name)
  cmake_parse_arguments(ARG "" "" "LINKS;EXCLUDE" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(_ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/${_ex})
  endforeach()
  if(NOT _srcs)
    set(_stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${_stub} "// ${name} has no sources yet\n")
    set(_srcs ${_stub})
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
endfunction()

# tolvu_test_suite(<name> LINKS ...): one GoogleTest program from every
# *_test.cpp of the calling folder, each test registered with CTest.
function(tolvu_test_suite name)
  cmake_parse_arguments(ARG "" "" "LINKS;LABELS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  # The same allocator as the daemon, so a test sees what production does.
  target_link_libraries(${name} PRIVATE tolvu_test_support ${ARG_LINKS} GTest::gtest GTest::gmock GTest::gtest_main
    tolvu_allocator)
  target_compile_definitions(${name} PRIVATE
    TOLVU_BINARY="$<TARGET_FILE:tolvu>"
    TOLVU_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(${name} tolvu)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
