#include "toolkit/atomic_file.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "toolkit/conditions.h"

namespace coilfit::toolkit {

void WriteFileAtomically(const std::string& path, const std::function<void(std::ostream&)>& write) {
    const std::string temporary = path + ".tmp-" + std::to_string(getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) throw InputError(path + ": cannot write");
        try {
            write(out);
            out.close();
        } catch (...) {
            std::remove(temporary.c_str());
            throw;
        }
        if (!out) {
            std::remove(temporary.c_str());
            throw InputError(path + ": cannot write");
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::remove(temporary.c_str());
        throw InputError(path + ": cannot write (" + error.message() + ")");
    }
}

}  // namespace coilfit::toolkit
