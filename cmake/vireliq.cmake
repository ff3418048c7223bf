# vl_add_engine(<name> [DEPS <targets>...])
# Builds every .c/.cpp under the calling folder into the static library vl_<name>.
# The folder itself is a public include directory; vl_platform comes with every engine.
function(vl_add_engine name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(vl_${name} STATIC ${srcs})
  target_include_directories(vl_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT name STREQUAL "platform")
    target_link_libraries(vl_${name} PUBLIC vl_platform)
  endif()
  if(ARG_DEPS)
    target_link_libraries(vl_${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# vl_add_gtest(<name> [LABELS <labels>...])
# One GoogleTest executable from every .cpp in the calling folder, linked with the
# platform, the test helpers and the LIBS given, registered with ctest test by test.
# LABELS "threads" puts the tests into the ThreadSanitizer run.
function(vl_add_gtest name)
  cmake_parse_arguments(ARG "" "" "LABELS;LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${srcs})
  target_link_libraries(test_${name} PRIVATE vl_platform ${ARG_LIBS} vl_testsupport
                        GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(test_${name} PRIVATE
    VL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # gtest_discover_tests cannot carry a list of labels through its PROPERTIES, so a
  # test gets one label: the one given (e.g. "threads"), or else the folder's name.
  if(ARG_LABELS)
    list(GET ARG_LABELS 0 label)
  else()
    set(label ${name})
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${label} TIMEOUT 600)
endfunction()
