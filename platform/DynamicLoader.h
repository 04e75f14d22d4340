// The dynamic loader: opening a shared library at run time and looking up its symbols.
#pragma once

#include <string>

namespace platform::dl {

struct OpenResult {
  void* pHandle = nullptr;  // none when the open failed
  std::string sError;       // the loader's text for a failed open; may be empty
};

// Opens a library with every symbol bound at once and kept out of the global scope; a null path
// opens the process's global symbol table.
OpenResult OpenNowLocal(const char* pcPath);
// The address of a symbol; none when the library lacks it.
void* Symbol(void* pHandle, const char* pcName);
void Close(void* pHandle);

}  // namespace platform::dl
