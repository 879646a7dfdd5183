#include "history/libraries.h"

#include <dlfcn.h>

#include "toolkit/conditions.h"

namespace coilfit::history {
namespace {

// A table of a library's functions, and why it could not be filled.
template <typename Functions>
struct Loaded {
    Functions functions;
    std::string error;  // empty once loaded
};

// The library of `soname`, or null with the loader's reason in `error`.
void* OpenLibrary(const char* soname, std::string& error) {
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        error = why != nullptr ? why : std::string(soname) + " cannot be loaded";
    }
    return library;
}

template <typename Functions>
const Functions& Checked(const Loaded<Functions>& loaded, const std::string& failure) {
    if (!loaded.error.empty()) throw toolkit::InputError(failure + ": " + loaded.error);
    return loaded.functions;
}

#define COILFIT_LIBRARY_LOAD(name)                                                                      \
    loaded.functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name));               \
    if (loaded.functions.name == nullptr && loaded.error.empty()) loaded.error = soname + " lacks " #name;

// Each soname is the one of the library this build was compiled against
// (history/CMakeLists.txt reads them), but libpq's, which has been
// libpq.so.5 since PostgreSQL 8.
#define COILFIT_LIBRARY_LOADER(Functions, Soname, FUNCTIONS)                      \
    Loaded<Functions> Open##Functions() {                                         \
        Loaded<Functions> loaded;                                                 \
        const std::string soname = Soname;                                        \
        void* library = OpenLibrary(Soname, loaded.error);                        \
        if (library == nullptr) return loaded;                                    \
        FUNCTIONS(COILFIT_LIBRARY_LOAD)                                           \
        return loaded;                                                            \
    }

COILFIT_LIBRARY_LOADER(Sqlite, COILFIT_SQLITE_SONAME, COILFIT_SQLITE_FUNCTIONS)
COILFIT_LIBRARY_LOADER(Libpq, "libpq.so.5", COILFIT_LIBPQ_FUNCTIONS)
COILFIT_LIBRARY_LOADER(Zlib, COILFIT_ZLIB_SONAME, COILFIT_ZLIB_FUNCTIONS)
COILFIT_LIBRARY_LOADER(Nettle, COILFIT_NETTLE_SONAME, COILFIT_NETTLE_FUNCTIONS)

#undef COILFIT_LIBRARY_LOADER
#undef COILFIT_LIBRARY_LOAD

}  // namespace

const Sqlite& LoadSqlite(const std::string& failure) {
    static const Loaded<Sqlite> loaded = OpenSqlite();
    return Checked(loaded, failure);
}

const Libpq& LoadLibpq(const std::string& failure) {
    static const Loaded<Libpq> loaded = OpenLibpq();
    return Checked(loaded, failure);
}

const Zlib& LoadZlib(const std::string& failure) {
    static const Loaded<Zlib> loaded = OpenZlib();
    return Checked(loaded, failure);
}

const Nettle& LoadNettle(const std::string& failure) {
    static const Loaded<Nettle> loaded = OpenNettle();
    return Checked(loaded, failure);
}

}  // namespace coilfit::history
