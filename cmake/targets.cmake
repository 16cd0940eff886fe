find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(fmt REQUIRED)

# One precompiled header serves every target: Asio alone costs seconds in each file.
function(tarnvel_precompile name)
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/${name}.cpp CONTENT "")
    add_library(${name} OBJECT ${PROJECT_BINARY_DIR}/${name}.cpp)
    target_link_libraries(${name} PRIVATE Boost::headers fmt::fmt)
    target_precompile_headers(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/precompiled.h ${ARGN})
endfunction()
tarnvel_precompile(precompiled)

# tarnvel_library(name SOURCES file... [PUBLIC target...] [PRIVATE target...])
function(tarnvel_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
    target_precompile_headers(${name} REUSE_FROM precompiled)
endfunction()

if(TARNVEL_TESTS)
    enable_testing()
    find_package(GTest REQUIRED)
    include(GoogleTest)
    tarnvel_precompile(precompiled_tests <gmock/gmock.h> <gtest/gtest.h>)
    target_link_libraries(precompiled_tests PRIVATE GTest::gmock)
endif()

# tarnvel_tests(library SOURCES file... [LINK target...]) makes <library>_tests.
# A test finds the files that lie beside it under TESTS_DIR.
function(tarnvel_tests library)
    if(NOT TARNVEL_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
    add_executable(${library}_tests ${ARG_SOURCES})
    target_link_libraries(${library}_tests PRIVATE ${library} base_testing ${ARG_LINK})
    target_compile_definitions(${library}_tests PRIVATE TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
    target_precompile_headers(${library}_tests REUSE_FROM precompiled_tests)
    gtest_discover_tests(${library}_tests TEST_PREFIX ${library}. DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 120)
endfunction()
