# What a distributor chooses when building. daemon/build_settings.h says what each one means.
set(TARNVEL_PLATFORM_BASE_URL "https://platform.tarnvel.invalid" CACHE STRING "Base URL of the cloud platform")
set(TARNVEL_CRASH_REPORT_ENDPOINT "" CACHE STRING "Where crash reports go; empty turns them off")
set(TARNVEL_MODEL_OWNER "csukuangfj" CACHE STRING "Who publishes the speech models on the model hub")
set(TARNVEL_RELEASE_KEY "" CACHE STRING "Ed25519 seed, in hexadecimal, that signs the install heartbeat")
set(TARNVEL_RELEASE_CERT "" CACHE STRING "The platform's certificate for that key, in hexadecimal")

execute_process(COMMAND git rev-parse --short=8 HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE TARNVEL_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT TARNVEL_COMMIT)
    set(TARNVEL_COMMIT 00000000)
endif()

# Links the settings, as the variables above stand in the caller's scope, into an executable.
function(tarnvel_add_build_settings executable)
    set(source ${CMAKE_CURRENT_BINARY_DIR}/${executable}_build_settings.cpp)
    configure_file(${PROJECT_SOURCE_DIR}/daemon/build_settings.cpp.in ${source} @ONLY ESCAPE_QUOTES)
    target_sources(${executable} PRIVATE ${source})
endfunction()
