# Cross toolchain for the Windows target: 64-bit mingw-w64 from Debian.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake ...
#
# The -posix compilers are used because only they give std::thread and
# std::mutex (through winpthreads, which the -static link folds into the exe).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LAUNCHER_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LAUNCHER_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LAUNCHER_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LAUNCHER_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${LAUNCHER_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${LAUNCHER_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Libraries and headers come from the mingw-w64 tree only; programs run at
# build time come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${LAUNCHER_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Cross-built test programs run under Wine.
find_program(LAUNCHER_WINE NAMES wine wine64)
if(LAUNCHER_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LAUNCHER_WINE})
endif()

# nlohmann/json is header only, so the host's package serves the cross build
# too. Its CMake package points at the host's include directory, which must
# never reach the cross compiler (glibc's headers would shadow mingw's): the
# package and its headers are staged into the build tree and used from there.
get_property(_launcher_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT nlohmann_json_DIR AND NOT _launcher_in_try_compile)
  # Debian installs it as <prefix>/share/cmake/nlohmann_json with the headers
  # in <prefix>/include.
  foreach(_launcher_prefix IN ITEMS /usr /usr/local)
    foreach(_launcher_dir IN ITEMS share/cmake lib/cmake)
      set(_launcher_config "${_launcher_prefix}/${_launcher_dir}/nlohmann_json")
      if(NOT LAUNCHER_JSON_STAGED AND EXISTS "${_launcher_config}/nlohmann_jsonConfig.cmake"
         AND EXISTS "${_launcher_prefix}/include/nlohmann/json.hpp")
        set(_launcher_stage "${CMAKE_BINARY_DIR}/cross-deps")
        file(COPY "${_launcher_prefix}/include/nlohmann" DESTINATION "${_launcher_stage}/include")
        file(COPY "${_launcher_config}/" DESTINATION "${_launcher_stage}/${_launcher_dir}/nlohmann_json")
        set(nlohmann_json_DIR "${_launcher_stage}/${_launcher_dir}/nlohmann_json"
            CACHE PATH "nlohmann_json package staged for the cross build")
        set(LAUNCHER_JSON_STAGED TRUE)
      endif()
    endforeach()
  endforeach()
endif()
