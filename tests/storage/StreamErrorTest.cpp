// Why a stream's writes failed, found on its descriptor when the failure was seen only
// after the fact (errno long since overwritten): a full device, a pipe nobody reads.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "storage/Vfs.h"

namespace stream_error_test {

TEST(StreamWriteError, SaysWhyOfTheDescriptor) {
  FILE *full = fopen("/dev/full", "w");
  if (!full) GTEST_SKIP() << "no /dev/full here";
  EXPECT_EQ(VfsStreamWriteError(full), ENOSPC);
  fclose(full);

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  FILE *pipeOut = fdopen(ends[1], "w");
  ASSERT_NE(pipeOut, nullptr);
  EXPECT_EQ(VfsStreamWriteError(pipeOut), EPIPE);
  fclose(pipeOut);

  // A pipe still read, and a file on a disk with room: nothing tells.
  ASSERT_EQ(pipe(ends), 0);
  FILE *read = fdopen(ends[1], "w");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(VfsStreamWriteError(read), EIO);
  fclose(read);
  close(ends[0]);
  FILE *file = tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(VfsStreamWriteError(file), EIO);
  fclose(file);
}

}  // namespace stream_error_test
