# Cross build for 64-bit Windows with Debian's mingw-w64 for the Universal C
# Runtime (the runtime of CPython for Windows):
#   MINGW_UCRT_ROOT=<root the toolchain is unpacked into, default />
#   cmake -G Ninja --toolchain cmake/mingw-w64-ucrt-x86_64.cmake \
#     -DPython_INCLUDE_DIR=<3.14 headers with a Windows pyconfig.h> \
#     -DPython_LIBRARY=<import library of python314.dll>
# `make windows-wheel` provisions the toolchain and prepares both.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

# From the environment, so that CMake's own test projects see it too.
set(MINGW_UCRT_ROOT "$ENV{MINGW_UCRT_ROOT}")
set(MINGW_TRIPLET x86_64-w64-mingw32ucrt)
set(CMAKE_C_COMPILER "${MINGW_UCRT_ROOT}/usr/bin/${MINGW_TRIPLET}-gcc")
set(CMAKE_CXX_COMPILER "${MINGW_UCRT_ROOT}/usr/bin/${MINGW_TRIPLET}-g++")
set(CMAKE_RC_COMPILER "${MINGW_UCRT_ROOT}/usr/bin/${MINGW_TRIPLET}-windres")

# Headers and libraries of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH "${MINGW_UCRT_ROOT}/usr/${MINGW_TRIPLET}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The modules load into a python.exe that ships no mingw runtime: the C++
# runtime, libgcc and winpthreads go into each module, which then imports
# python314.dll, KERNEL32.dll and the UCRT's api-ms-win-crt-* DLLs only.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
