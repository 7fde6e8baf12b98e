# yolconfig_test(TARGET SOURCE... [LIBS lib...] [TEST_PREFIX prefix]
#                [TEST_FILTER filter] [NO_PRETTY_VALUES] [PROPERTIES name value...])
# A Google Test program built from SOURCE, linked with LIBS, the project's
# warnings and gtest_main; ctest lists each of its tests, named
# [prefix]Suite.Test, with PROPERTIES set on each. Anything else a program
# needs (definitions, include folders, dependencies) goes on TARGET after.
function(yolconfig_test target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_PRETTY_VALUES" "TEST_PREFIX;TEST_FILTER"
                        "LIBS;PROPERTIES")
  if(NOT arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "yolconfig_test(${target}): no sources")
  endif()
  add_executable(${target} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE ${arg_LIBS} yolconfig_warnings GTest::gtest_main)
  set(discover)
  if(arg_TEST_PREFIX)
    list(APPEND discover TEST_PREFIX ${arg_TEST_PREFIX})
  endif()
  if(arg_TEST_FILTER)
    list(APPEND discover TEST_FILTER ${arg_TEST_FILTER})
  endif()
  if(arg_NO_PRETTY_VALUES)
    list(APPEND discover NO_PRETTY_VALUES)
  endif()
  if(arg_PROPERTIES)
    list(APPEND discover PROPERTIES ${arg_PROPERTIES})
  endif()
  gtest_discover_tests(${target} ${discover})
endfunction()
