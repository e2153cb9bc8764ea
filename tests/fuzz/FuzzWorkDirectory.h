#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// A directory of this fuzzing process's (images, index stores, spill files,
// runtime sockets), made on first use and removed when the process exits.
// The provider's stores and temporary files are pointed into it, and bounded,
// so that no input reaches the system's.
inline const std::string& fuzzWorkDirectory() {
  static std::string made;
  static const std::string& directory = [] {
    char name[] = "/tmp/vkbvd-fuzz.XXXXXX";
    if (!mkdtemp(name)) std::abort();
    made = name;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    setenv("VSIMGPVD_INDEX_DIR", (made + "/index").c_str(), 1);
    setenv("VSIMGPVD_INDEX_STORE_MAX", "67108864", 1);
    setenv("VSIMGPVD_MAX_DATA", "67108864", 1);
    setenv("TMPDIR", made.c_str(), 1);
    return made;
  }();
  return directory;
}
