// The POSIX side of platform/files.h, also used by the registry store: whole-file reads that
// refuse anything but regular files without blocking, and atomic replacement.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/files.h"

namespace kz9 {

// Reads the regular file at path whole. A file longer than maxSize gives bytes.size() >
// maxSize without being read to its end (its bytes are then not the file's).
[[nodiscard]] FileReadStatus ReadWholeRegularFile(const std::string& path, std::size_t maxSize,
                                                  std::vector<std::uint8_t>& bytes);

// ReplaceFileContents with the permissions of a file that does not exist yet (before the
// umask); a file that exists keeps its own.
[[nodiscard]] bool ReplaceFileAtomically(const std::string& path,
                                         std::span<const std::uint8_t> bytes, mode_t newFileMode);

// The folder that holds path ("." for a bare name).
[[nodiscard]] std::string DirectoryOf(const std::string& path);

}  // namespace kz9
