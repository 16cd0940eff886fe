if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    message(FATAL_ERROR "g++ before 13 miscompiles co_await expressions; use clang++-19 or a newer g++")
endif()

set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

include_directories(${PROJECT_SOURCE_DIR})
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED _GLIBCXX_ASSERTIONS)
add_compile_options(-pthread -fstack-protector-strong -ffunction-sections -fdata-sections
    -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion -Wno-missing-field-initializers -Werror)
add_link_options(-pthread -Wl,--as-needed,--gc-sections,-z,relro,-z,now)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_link_options(-fuse-ld=lld)
    # Folding identical functions whose address nobody takes spares the executable's pages a twenty-fifth. The
    # sanitizers' run-time libraries cannot take part, and would say so for each of their objects.
    if(NOT TARNVEL_SANITIZE AND NOT TARNVEL_FUZZ)
        add_link_options(-Wl,--icf=safe)
    endif()
    # libstdc++ 12's std::stable_sort uses a function that it has itself deprecated.
    add_compile_options(-Wno-deprecated-declarations)
    # A precompiled header that holds a time stamp never matches in ccache.
    add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()

if(TARNVEL_SANITIZE)
    add_compile_options(-fsanitize=${TARNVEL_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${TARNVEL_SANITIZE})
    # A recycled frame hides the use of a finished coroutine's locals.
    add_compile_definitions(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
endif()
if(TARNVEL_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

find_program(CCACHE ccache)
if(CCACHE)
    set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_DEPEND=1
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE})
endif()
