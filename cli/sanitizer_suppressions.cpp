// Under LeakSanitizer: the font and driver-loading libraries that PLplot uses
// keep caches for the life of the process and never free them. Those are not
// this tool's leaks; everything allocated by coilfit itself is still checked.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define COILFIT_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define COILFIT_LEAK_CHECKED 1
#endif

#ifdef COILFIT_LEAK_CHECKED
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libltdl.so\n";
}
#endif
