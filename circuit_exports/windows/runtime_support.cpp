// What the DLL takes of the C++ runtime instead of the statically linked
// one's: that runtime's exception support brings a thread runtime which
// takes a thread-local slot, a lock and an emergency pool on every load and
// gives none back on unload, so a host loading the DLL in a loop runs out.
// Built without exceptions, the fit's containers need only these:
// allocation from the C heap, and the library's throw helpers, which here
// end the process (a failed allocation of the fit's few MB, or a length no
// record of 8192 samples can ask for).
#include <cstdlib>
#include <new>

void* operator new(std::size_t bytes) {
    if (void* block = std::malloc(bytes != 0 ? bytes : 1)) return block;
    std::abort();
}
void* operator new[](std::size_t bytes) { return ::operator new(bytes); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

// The library's helpers behind its containers in a build without
// exceptions (bits/functexcept.h); supplying them keeps its exception
// runtime out of the DLL.
namespace std {
void __throw_bad_alloc() { std::abort(); }
void __throw_bad_array_new_length() { std::abort(); }
void __throw_length_error(const char*) { std::abort(); }
void __throw_logic_error(const char*) { std::abort(); }
void __throw_out_of_range_fmt(const char*, ...) { std::abort(); }
}  // namespace std
