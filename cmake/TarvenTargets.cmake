# Warnings and sanitizers live on an interface target that only our own targets link.
add_library(tarven_build_flags INTERFACE)
target_compile_options(tarven_build_flags INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
# GCC 12 reports impossible overlaps for std::string concatenation when optimising
# (-Wrestrict false positives in libstdc++'s basic_string::_M_replace); later versions do not.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(tarven_build_flags INTERFACE -Wno-restrict)
endif()
if(TARVEN_WERROR)
  target_compile_options(tarven_build_flags INTERFACE -Werror)
endif()
if(TARVEN_SANITIZE)
  target_compile_options(tarven_build_flags INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tarven_build_flags INTERFACE -fsanitize=address,undefined)
endif()
target_compile_definitions(tarven_build_flags INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)

# tarven_library(NAME SOURCES... [DEPS ...]): one static library per module, namespaced
# include paths from src/ ("common/error.h").
function(tarven_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tarven_${name} STATIC ${ARG_SOURCES})
  target_include_directories(tarven_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tarven_${name} PUBLIC tarven_build_flags ${ARG_DEPS})
endfunction()

# tarven_test(NAME SOURCES... [DEPS ...] [LABELS ...]): one GoogleTest binary registered with
# CTest. Tests that need a server carry the label of that server (redis, postgres, s3).
function(tarven_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE tarven_build_flags ${ARG_DEPS} GTest::gtest GTest::gmock
                        GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
