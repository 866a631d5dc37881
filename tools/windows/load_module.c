/* Loads an extension module the way python.exe would (LoadLibrary, with
 * python314.dll found beside this program) and looks up its init function.
 *
 *   load_module.exe MODULE.pyd PyInit_NAME
 *
 * Exit status 0 when both succeed. Nothing is called: the python314.dll it
 * runs against only has to export the names the module imports. */
#include <stdio.h>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    fwprintf(stderr, L"usage: load_module MODULE.pyd INIT_FUNCTION\n");
    return 2;
  }
  HMODULE module = LoadLibraryW(argv[1]);
  if (module == NULL) {
    fwprintf(stderr, L"cannot load %ls: error %lu\n", argv[1], GetLastError());
    return 1;
  }
  char init[256];
  if (WideCharToMultiByte(CP_UTF8, 0, argv[2], -1, init, sizeof init, NULL, NULL) == 0) {
    fwprintf(stderr, L"init function name too long\n");
    return 2;
  }
  FARPROC found = GetProcAddress(module, init);
  if (found == NULL) {
    fwprintf(stderr, L"%ls has no %hs: error %lu\n", argv[1], init, GetLastError());
    return 1;
  }
  wprintf(L"%ls: %hs found\n", argv[1], init);
  return 0;
}
