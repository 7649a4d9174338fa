// What a decoder may read besides the files it is handed: the same set whichever way it is
// confined (bound read-only into its namespaces, or allowed by Landlock).
#pragma once

namespace messagesd::readable {

// The system's programs and libraries, and the top-level folders a merged /usr turns into links
// to them.
inline constexpr const char* kSystem = "/usr";
inline constexpr const char* kTopLevel[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

// What decoding reads outside /usr, each where it is there: the loader's cache and the links some
// libraries are reached through, font configuration and its cache, the time zone, the image
// library's policy, the CPU and memory layout thread pools size themselves by, and the huge page
// size the C library's allocator asks for.
inline constexpr const char* kOther[] = {
    "/etc/ld.so.cache",        "/etc/alternatives",       "/etc/fonts",
    "/etc/localtime",          "/etc/ImageMagick-6",      "/var/cache/fontconfig",
    "/sys/devices/system/cpu", "/sys/devices/system/node", "/sys/kernel/mm/transparent_hugepage",
};

// Devices every process may read: what a sandbox's own /dev holds of them.
inline constexpr const char* kDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"};

}  // namespace messagesd::readable
