// Small whole files that the user names (settings files): read without ever blocking on what is
// not a plain file, and replaced so that the old contents survive until the new ones are whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kz9 {

enum class FileReadStatus : int {
    kOk = 0,
    kAbsent,      // nothing at the path, or it cannot be opened
    kNotRegular,  // a directory, pipe, device or anything else that is not a plain file
    kFailed,      // opened, but reading it failed
};

// Reads at most buffer.size() bytes from the start of the regular file at path; got receives
// the number read. Anything that is not a regular file is refused without being read (a pipe
// without a writer, a device that never ends). Pass a buffer one byte longer than the expected
// size to learn whether the file is longer.
[[nodiscard]] FileReadStatus ReadRegularFile(const char* path, std::span<std::uint8_t> buffer,
                                             std::size_t& got);

// Makes the file at path hold exactly bytes: writes them to a new, exclusively created file in
// the same folder, flushes it and moves it over the old one in one step, so that a reader sees
// the old file or the new one, never a part, and a failure at any point (full disk, crash)
// leaves the old file as it was. The temporary file is removed on failure. Refuses a path that
// names something other than a regular file, and a file the caller may not write.
[[nodiscard]] bool ReplaceFileContents(const char* path, std::span<const std::uint8_t> bytes);

}  // namespace kz9
