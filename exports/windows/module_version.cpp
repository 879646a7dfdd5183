// The loader entry point and GetVersionString: the library's own file name,
// and its file version read back from its version resource.
#include <windows.h>
#include <objbase.h>

#include <cstring>

#include "coilfit.h"
#include "exports/windows/version_text.h"

namespace {

constexpr DWORD ModuleFileNameCapacity = 260;  // wide characters
constexpr WORD VersionResourceId = 1;
constexpr DWORD FixedFileInfoSignature = 0xFEEF04BD;

// The library's full file name, the one piece of module-level state. The
// loader fills it before any export can run; later notifications would
// write the same name again, so they leave it alone and nothing writes it
// while a GetVersionString call may be reading it.
wchar_t moduleFileName[ModuleFileNameCapacity];

struct FileVersion {
    DWORD mostSignificant;
    DWORD leastSignificant;
};

// The fixed file information of the version resource, read from a private
// copy of the resource as the version service expects.
bool ReadFileVersion(HMODULE module, FileVersion& version) {
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(VersionResourceId), RT_VERSION);
    if (resource == nullptr) return false;
    const DWORD size = SizeofResource(module, resource);
    HGLOBAL loaded = LoadResource(module, resource);
    const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (size == 0 || data == nullptr) return false;
    void* copy = LocalAlloc(LMEM_FIXED, size);
    if (copy == nullptr) return false;
    std::memcpy(copy, data, size);
    void* info = nullptr;
    UINT infoLength = 0;
    bool found = VerQueryValueW(copy, L"\\", &info, &infoLength) != FALSE && info != nullptr &&
                 infoLength >= sizeof(VS_FIXEDFILEINFO);
    if (found) {
        const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(info);
        found = fixed->dwSignature == FixedFileInfoSignature;
        version = {fixed->dwFileVersionMS, fixed->dwFileVersionLS};
    }
    LocalFree(copy);
    return found;
}

}  // namespace

extern "C" __attribute__((force_align_arg_pointer)) BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason,
                                                                         LPVOID reserved) {
    (void)reason;
    (void)reserved;
    if (moduleFileName[0] == L'\0') {
        const DWORD length = GetModuleFileNameW(instance, moduleFileName, ModuleFileNameCapacity);
        // A name that did not fit is cut short and terminated; looking it up fails.
        if (length >= ModuleFileNameCapacity) moduleFileName[ModuleFileNameCapacity - 1] = L'\0';
    }
    return TRUE;
}

extern "C" __attribute__((force_align_arg_pointer)) char* COILFIT_CALL GetVersionString(void) {
    HMODULE module = GetModuleHandleW(moduleFileName);
    FileVersion version{};
    if (module == nullptr || !ReadFileVersion(module, version)) return nullptr;
    char text[coilfit::VersionTextCapacity];
    const int length = coilfit::FormatVersionText(version.mostSignificant, version.leastSignificant, text);
    if (length < 0) return nullptr;
    const auto bytes = static_cast<SIZE_T>(length) + 1;
    char* copy = static_cast<char*>(CoTaskMemAlloc(bytes));
    if (copy != nullptr) std::memcpy(copy, text, bytes);
    return copy;
}
