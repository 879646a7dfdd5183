// The loader entry point and GetVersionString: the library's file version,
// read back from its own version resource.
#include <windows.h>
#include <objbase.h>

#include <cstring>

#include "coilfit.h"
#include "exports/windows/version_text.h"

namespace {

constexpr WORD VersionResourceId = 1;
constexpr DWORD FixedFileInfoSignature = 0xFEEF04BD;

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

// Nothing to prepare at load: the library finds itself from an address of
// its own code when it needs to.
extern "C" __attribute__((force_align_arg_pointer)) BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason,
                                                                         LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}

extern "C" __attribute__((force_align_arg_pointer)) char* COILFIT_CALL GetVersionString(void) {
    // The module that holds this function, whatever the length of the path
    // it was loaded from; the host's reference keeps it loaded meanwhile.
    HMODULE module = nullptr;
    const BOOL found = GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&GetVersionString)), &module);
    if (found == FALSE) module = nullptr;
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
