// Helpers for the crash report tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/timefmt.h"

namespace tavrel::crashreport::testsupport {

// Sets a file's access and modification time.
inline void SetModTime(const std::string& path, Time t) {
  struct timespec times[2] = {{t.Unix(), t.Nanos()}, {t.Unix(), t.Nanos()}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace tavrel::crashreport::testsupport
