// Shows what Windows reads from a program's embedded application manifest,
// through the activation context API rather than from the XML:
//
//   manifest_probe.exe <program.exe>
//
// prints one line each: the requested run level, every supportedOS ID, and
// the longPathAware and activeCodePage settings ("-" when not set). Exits 1
// when the system cannot make an activation context of the manifest.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const wchar_t* const settings2016 = L"http://schemas.microsoft.com/SMI/2016/WindowsSettings";
const wchar_t* const settings2019 = L"http://schemas.microsoft.com/SMI/2019/WindowsSettings";

void printGuid(const GUID& id) {
  std::printf("{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", id.Data1, id.Data2, id.Data3,
              id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5],
              id.Data4[6], id.Data4[7]);
}

void printSetting(HANDLE context, const wchar_t* space, const wchar_t* name, const char* label) {
  wchar_t value[64] = {};
  SIZE_T written = 0;
  if (QueryActCtxSettingsW(0, context, space, name, value, sizeof value / sizeof value[0], &written)) {
    std::printf("%s=%ls\n", label, value);
  } else {
    std::printf("%s=-\n", label);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: manifest_probe <program.exe>\n");
    return 2;
  }
  ACTCTXW request = {};
  request.cbSize = sizeof request;
  request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  request.lpSource = argv[1];
  request.lpResourceName = MAKEINTRESOURCEW(1);
  HANDLE context = CreateActCtxW(&request);
  if (context == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "CreateActCtxW failed: error %lu\n", GetLastError());
    return 1;
  }

  ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION level = {};
  SIZE_T written = 0;
  if (QueryActCtxW(0, context, nullptr, RunlevelInformationInActivationContext, &level,
                   sizeof level, &written)) {
    std::printf("run_level=%d ui_access=%lu\n", static_cast<int>(level.RunLevel), level.UiAccess);
  } else {
    std::printf("run_level=? error %lu\n", GetLastError());
  }

  // Newer systems add a 64-bit MaxVersionTested to each element, which also
  // moves the first element to an 8-byte boundary; the size written tells
  // which layout came back.
  std::vector<unsigned char> buffer(4096);
  if (QueryActCtxW(0, context, nullptr, CompatibilityInformationInActivationContext, buffer.data(),
                   buffer.size(), &written)) {
    DWORD count = 0;
    std::memcpy(&count, buffer.data(), sizeof count);
    const bool wide = count > 0 && written >= 8 + 32 * SIZE_T{count};
    const std::size_t first = wide ? 8 : 4;
    const std::size_t stride = wide ? 32 : 20;
    for (DWORD i = 0; i < count && first + stride * (i + 1) <= written; ++i) {
      GUID id;
      DWORD type = 0;
      std::memcpy(&id, buffer.data() + first + stride * i, sizeof id);
      std::memcpy(&type, buffer.data() + first + stride * i + sizeof id, sizeof type);
      // Type 1 is ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS.
      std::printf("compatibility type=%lu id=", type);
      printGuid(id);
      std::printf("\n");
    }
  } else {
    std::printf("compatibility=? error %lu\n", GetLastError());
  }

  printSetting(context, settings2016, L"longPathAware", "longPathAware");
  printSetting(context, settings2019, L"activeCodePage", "activeCodePage");
  ReleaseActCtx(context);
  return 0;
}
