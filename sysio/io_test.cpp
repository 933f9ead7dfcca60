#include "sysio/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "sysio/dir.h"
#include "testsupport/tempdir.h"

namespace {

TEST(WriteAll, DeliversABufferLargerThanThePipeInPieces) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  sysio::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  const std::string text(1 << 20, 'x');  // far beyond a pipe's capacity
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) received.append(buf, n);
  });
  EXPECT_EQ(sysio::WriteAll(writeEnd.get(), text), 0);
  writeEnd.reset();
  reader.join();
  EXPECT_EQ(received, text);
}

TEST(WriteAll, ReportsTheErrorOfAGoneReader) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  sysio::UniqueFd writeEnd(fds[1]);
  ::close(fds[0]);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  EXPECT_EQ(sysio::WriteAll(writeEnd.get(), "record\n"), EPIPE);
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(sysio::WriteAll(-1, "x"), EBADF);
}

TEST(OpenNonBlocking, AFifoWithoutWriterDoesNotBlockAndSaysWhatItIs) {
  testsupport::TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const sysio::Opened opened = sysio::OpenNonBlocking(fifo.c_str(), O_RDONLY);
  ASSERT_EQ(opened.error, 0);
  EXPECT_TRUE(S_ISFIFO(opened.status.st_mode));
  // Blocking mode is back: the descriptor behaves as an ordinary open one.
  EXPECT_EQ(::fcntl(opened.fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(opened.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(OpenNonBlocking, NoFollowRefusesAFinalLinkAndCreatesNothing) {
  testsupport::TempDir dir;
  const std::string link = dir / "log";
  const std::string target = dir / "target";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const sysio::Opened opened =
      sysio::OpenNonBlocking(link.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
  EXPECT_EQ(opened.error, ELOOP);
  EXPECT_FALSE(opened.fd);
  EXPECT_NE(::access(target.c_str(), F_OK), 0);
}

TEST(DirHandle, ListsEntriesAndReportsAMissingDirectory) {
  testsupport::TempDir dir;
  dir.Write("a", "");
  sysio::DirHandle listing(dir.path().c_str());
  ASSERT_TRUE(listing);
  int files = 0;
  while (const dirent* entry = listing.Next()) files += entry->d_name[0] != '.';
  EXPECT_EQ(files, 1);
  EXPECT_FALSE(sysio::DirHandle((dir / "missing").c_str()));
}

}  // namespace
