// GetVersionString where there is no version resource: the text comes from
// the build's version definition, in a block the caller releases with free().
#include <cstdlib>
#include <cstring>

#include "coilfit.h"
#include "coilfit_version.h"

extern "C" COILFIT_EXPORT char* COILFIT_CALL GetVersionString(void) {
    constexpr char text[] = COILFIT_VERSION_TEXT;
    char* copy = static_cast<char*>(std::malloc(sizeof text));
    if (copy != nullptr) std::memcpy(copy, text, sizeof text);
    return copy;
}
