/* Configuration of CPython 3.14's and 3.15's 64-bit Windows builds
 * (python314.dll, python315.dll), as an
 * extension module compiled by another compiler must see it. It stands in
 * for the pyconfig.h of the machine the cross build runs on: Python.h takes
 * its platform facts from here, so a Linux copy would describe the wrong ABI
 * (LP64 instead of LLP64, pthread keys instead of Windows TLS indexes).
 *
 * Only what the public headers test is set here; the interpreter's own
 * build needs far more, none of which reaches an extension. */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#if !defined(_WIN64)
#error "this configuration describes the 64-bit Windows builds of CPython 3.14 and 3.15 only"
#endif
/* Python.h reads patchlevel.h first. The public headers of 3.15 test no
 * configuration macro that 3.14's do not, so only the DLL's name differs. */
#if !defined(PY_MINOR_VERSION) || PY_MAJOR_VERSION != 3 || (PY_MINOR_VERSION != 14 && PY_MINOR_VERSION != 15)
#error "this configuration describes the Windows builds of CPython 3.14 and 3.15 only"
#endif

/* The platform. MS_WIN32 stays defined on 64-bit Windows as well. */
#define MS_WINDOWS
#define MS_WIN32
#define MS_WIN64
#define NT_THREADS
#define WITH_THREAD

/* The interpreter lives in python3XY.dll, so its functions and data are
 * imported (__declspec(dllimport)) and PyInit_* is exported. */
#if !defined(Py_NO_ENABLE_SHARED)
#define Py_ENABLE_SHARED 1
#endif
#define HAVE_DECLSPEC_DLL
/* MSVC links the import library by name unless told otherwise; other
 * compilers are given libpython3XY / python3XY.lib by the build. */
#if defined(_MSC_VER) && !defined(Py_NO_LINK_LIB) && defined(Py_ENABLE_SHARED)
#if PY_MINOR_VERSION == 14
#pragma comment(lib, "python314.lib")
#else
#pragma comment(lib, "python315.lib")
#endif
#endif

/* LLP64: long stays 32 bits while pointers and size_t have 64. */
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define SIZEOF__BOOL 1
#define SIZEOF_HKEY 8
/* wchar_t is a UTF-16 code unit. */
#define SIZEOF_WCHAR_T 2
#define HAVE_WCHAR_H 1
/* The interpreter was built with MSVC, where pid_t is an int (mingw-w64's own
 * pid_t is 64 bits wide on Win64: the headers go by this size, not by it). */
#define SIZEOF_PID_T SIZEOF_INT
#define ALIGNOF_LONG 4
#define ALIGNOF_SIZE_T 8
#define ALIGNOF_MAX_ALIGN_T 8
#define LONG_BIT 32
#define WORD_BIT 32
#define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1

/* Py_ssize_t is the signed counterpart of the 64-bit size_t; the Windows
 * build declares it here rather than taking a system ssize_t. */
typedef long long Py_ssize_t;
#define PY_SSIZE_T_MAX LLONG_MAX
#define HAVE_PY_SSIZE_T 1

#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_STAT_H 1

/* Features of the interpreter build that change what the headers declare:
 * the default build (with the GIL, release, pymalloc and mimalloc). */
#define WITH_DOC_STRINGS 1
#define WITH_PYMALLOC 1
#define WITH_MIMALLOC 1
#define HAVE_DYNAMIC_LOADING

#endif /* Py_CONFIG_H */
