#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sys/Registry.h"
#include "sys/posix/UniqueFd.h"

// The files of the registry store, kept whole through crashes: the store's
// directory ($VKBVD_STATE_DIR/registry or /var/lib/vkbvd/registry) that
// every user may read and only its owner change (directories 0755, files
// 0644, whatever the umask), a root's directory in it, and each change
// written to a new file that is renamed into place. The temporary files begin
// with '.'; those of writers no longer running are removed by later writes.
// Errors are Win32 errors.
namespace sys::posix::registry_store {

// The directory of predefined root `root` ("HKEY_LOCAL_MACHINE"), made with
// the store's when `create` is set. A store that other users could change is
// not used.
UniqueFd openRootDirectory(Registry::Key root, bool create, uint32_t& error);
// A descriptor of its own for directory `dir`.
UniqueFd reopenDirectory(int dir, uint32_t& error);
// Opens the directory `entry` of `dir`, or makes it when `create` is set.
UniqueFd openSubdirectory(int dir, const std::string& entry, bool create, uint32_t& error);
// The entry of `dir` that holds the key or the value `name`, in whatever
// case it was created; empty when there is none.
std::string findEntry(int dir, std::string_view name, bool value, uint32_t& error);
// Puts `content` in place as the file `entry` of `dir` all at once: it is
// written to a new file, flushed to disk, and renamed over the old one.
uint32_t replaceFile(int dir, const std::string& entry, std::string_view content);
// Removes the temporary files that writers which are gone left behind.
void removeDeadWritersFiles(int dir);
bool readFile(int dir, const std::string& entry, std::string& text, uint32_t& error);

}  // namespace sys::posix::registry_store
