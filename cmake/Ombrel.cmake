# One library per folder: every .cpp in the folder except tests, fuzzers,
# benchmarks and files holding main().
function(ombrel_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzzer|_benchmark|_main)\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS})
  endif()
endfunction()

# One test program per folder from its *_test.cpp files, each case a CTest test.
function(ombrel_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(OMBREL_FUZZ)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ombrel_testing GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "OMBREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};OMBREL_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# A fuzz target NAME from NAME.cpp, with its seed corpus in fuzz_corpus/NAME/.
# With OMBREL_FUZZ it is a libFuzzer binary; otherwise it is linked to the replay
# runner and CTest replays the corpus through it.
function(ombrel_fuzzer name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus/${name})
  if(OMBREL_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY OMBREL_FUZZERS "${name}|${corpus}")
  else()
    target_link_libraries(${name} PRIVATE ombrel_fuzz_replay)
    add_test(NAME ${name}.replay COMMAND ${name} ${corpus})
  endif()
endfunction()
