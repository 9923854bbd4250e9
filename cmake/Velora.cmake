# Shared build settings and helpers for the module folders.

add_library(velora_options INTERFACE)
target_compile_options(velora_options INTERFACE -Wall -Wextra $<$<BOOL:${VELORA_WERROR}>:-Werror>)
target_include_directories(velora_options INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
# common/version.h: the one version string of the build.
configure_file(${CMAKE_SOURCE_DIR}/cmake/version.h.in ${CMAKE_BINARY_DIR}/generated/common/version.h @ONLY)
# gcc 12 reports std::string concatenations at -O3 as overlapping copies
# (a known false positive of -Wrestrict); keep it from failing the build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(velora_options INTERFACE -Wno-restrict)
endif()
if(VELORA_SANITIZE)
  target_compile_options(velora_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(velora_options INTERFACE -fsanitize=address,undefined)
endif()

# velora_module(NAME <module> DEPS <targets...>)
# Builds every .cpp of src/<module>/ (and its internal/ folder) into the library velora_<module>.
function(velora_module)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cpp)
  if(NOT sources)
    # A module whose code has not landed yet still gives a target to link.
    set(placeholder ${CMAKE_CURRENT_BINARY_DIR}/velora_${ARG_NAME}_empty.cpp)
    file(WRITE ${placeholder} "// no sources yet\n")
    set(sources ${placeholder})
  endif()
  add_library(velora_${ARG_NAME} STATIC ${sources})
  target_link_libraries(velora_${ARG_NAME} PUBLIC velora_options ${ARG_DEPS})
endfunction()

# velora_test(NAME <module> DEPS <targets...>)
# One GoogleTest program per tests/<module>/ folder, registered with CTest.
function(velora_test)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${ARG_NAME} ${sources})
  target_link_libraries(test_${ARG_NAME} PRIVATE velora_options ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(test_${ARG_NAME} PRIVATE
    VELORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VELORA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(test_${ARG_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# velora_module_targets(<var>): the library targets of every module built so far.
function(velora_module_targets out)
  set(targets)
  foreach(module IN LISTS VELORA_MODULES)
    if(TARGET velora_${module})
      list(APPEND targets velora_${module})
    endif()
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
