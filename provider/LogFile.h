#pragma once

#include <memory>
#include <string>

#include "sys/FileSystem.h"

namespace vsimgpvd {

// Opens `path` for appending the provider's log, created when missing (on
// Linux readable and writable by its owner only); other processes may read
// and write it meanwhile. Never waits for a reader (a FIFO without one
// fails). Null on failure. On Linux only a regular file is taken: not a
// symbolic link as the file itself, nor a path through a magic link of /proc,
// nor a device, terminal or FIFO; on Windows only a file on a disk. The file
// is written as the platform's text files are (sys/FileSystem.h). Each
// platform folder implements it.
std::unique_ptr<sys::TextFile> openLogFile(const std::u16string& path);

}  // namespace vsimgpvd
