# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX thread model):
#   cmake -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake \
#     -DPython_INCLUDE_DIR=<3.14 headers with a Windows pyconfig.h> \
#     -DPython_LIBRARY=<import library of python314.dll>
# `make windows-check` prepares both from the provisioned interpreter.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

# Headers and libraries of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The modules load into a python.exe that ships no mingw runtime: the C and
# C++ runtimes (and winpthreads) go into each module, which then imports
# python314.dll and system DLLs only.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
