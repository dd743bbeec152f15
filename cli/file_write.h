// SPDX-License-Identifier: MIT
// nimbrel-cli's files written whole, so that a failed write leaves no partial file behind.
#pragma once

#include <cstdio>
#include <string>

// Writes the file `path` through `write`, which puts every byte into the open stream it is given
// and says whether all went well; true once the whole file is there. The file is written beside
// `path` under a temporary name and renamed onto it only when complete, so a failed write leaves
// no partial file and leaves a file already at `path` as it was. A `path` that names a device or
// a pipe is written directly; a symbolic link is followed, and the file it points to is the one
// replaced.
bool WriteFileWhole(const std::string& path, bool (*write)(std::FILE* file, const void* context),
                    const void* context);

// The same in steps, for files written side by side: OpenWholeFile opens `path` (a temporary file
// beside it, or the device or pipe itself) and is false when it cannot; FinishWholeFile closes it
// and puts it in place when `written` and the close went well, else removes it, and says whether
// the file is there.
struct WholeFile {
  std::FILE* file = nullptr;
  std::string temporary;  // empty for a device or a pipe
  std::string target;
};
bool OpenWholeFile(const std::string& path, WholeFile& whole);
bool FinishWholeFile(WholeFile& whole, bool written);
