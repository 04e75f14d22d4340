#include "platform/DynamicLoader.h"

#include <dlfcn.h>

namespace platform::dl {

OpenResult OpenNowLocal(const char* pcPath) {
  dlerror();  // forget an earlier failure, so that the text belongs to this open
  OpenResult result;
  result.pHandle = dlopen(pcPath, RTLD_NOW | RTLD_LOCAL);
  if (result.pHandle == nullptr) {
    if (const char* pcError = dlerror()) result.sError = pcError;
  }
  return result;
}

void* Symbol(void* pHandle, const char* pcName) {
  dlerror();
  return dlsym(pHandle, pcName);
}

void Close(void* pHandle) {
  if (pHandle != nullptr) dlclose(pHandle);
}

}  // namespace platform::dl
