#include "sysio/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "sysio/dir.h"
#include "testsupport/tempdir.h"

namespace {

// 0 for a step that succeeded, its error number otherwise.
template <typename Result>
int Code(const Result& result) {
  return result ? 0 : result.error().code;
}

TEST(WriteAll, DeliversABufferLargerThanThePipeInPieces) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  sysio::internal::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  const std::string text(1 << 20, 'x');  // far beyond a pipe's capacity
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) received.append(buf, n);
  });
  EXPECT_EQ(Code(sysio::WriteAll(writeEnd.get(), text)), 0);
  writeEnd.reset();
  reader.join();
  EXPECT_EQ(received, text);
}

TEST(WriteAll, ReportsTheErrorOfAGoneReader) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  sysio::internal::UniqueFd writeEnd(fds[1]);
  ::close(fds[0]);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  EXPECT_EQ(Code(sysio::WriteAll(writeEnd.get(), "record\n")), EPIPE);
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(Code(sysio::WriteAll(-1, "x")), EBADF);
}

// A stream socket of packets delivers one packet per write request and one per
// read request: a real descriptor that shows how a text was handed over, and on
// which reads are short.
struct PacketPair {
  PacketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0) {
      reader.reset(fds[0]);
      writer.reset(fds[1]);
    }
  }
  sysio::internal::UniqueFd reader, writer;
};

TEST(WriteLine, HandsTheLineAndItsEndOverInOneRequest) {
  PacketPair pair;
  ASSERT_TRUE(pair.reader);
  ASSERT_EQ(Code(sysio::WriteLine(pair.writer.get(), "Orvane Already Running. Terminating...")), 0);
  ASSERT_EQ(Code(sysio::WriteLine(pair.writer.get(), "")), 0);
  const auto nextPacket = [&] {
    char packet[128];
    const ssize_t n = ::read(pair.reader.get(), packet, sizeof packet);
    return n < 0 ? std::string("read failed") : std::string(packet, static_cast<std::size_t>(n));
  };
  EXPECT_EQ(nextPacket(), "Orvane Already Running. Terminating...\n");
  EXPECT_EQ(nextPacket(), "\n");
  EXPECT_EQ(Code(sysio::WriteLine(-1, "x")), EBADF);
}

// What ReadUpTo delivered.
struct Gathered {
  sysio::ReadTotals totals;
  std::string bytes;
};

Gathered ReadUpTo(int fd, std::size_t size) {
  std::string buffer(size, '\0');
  const sysio::ReadTotals totals = sysio::ReadUpTo(fd, buffer.data(), size);
  buffer.resize(totals.bytes);
  return {totals, buffer};
}

TEST(ReadUpTo, ContinuesShortReadsAndStopsAtTheEnd) {
  PacketPair pair;
  ASSERT_TRUE(pair.reader);
  const std::string pieces[] = {"<TESKOV>", "<LOG><PATH>p</PATH>", "</LOG></TESKOV>"};
  for (const std::string& piece : pieces)
    ASSERT_EQ(Code(sysio::WriteAll(pair.writer.get(), piece)), 0);
  pair.writer.reset();
  // More than was written: the end of the data ends the read, and only the
  // bytes that arrived count.
  const Gathered result = ReadUpTo(pair.reader.get(), 4096);
  EXPECT_EQ(result.totals.error, 0);
  EXPECT_EQ(result.bytes, "<TESKOV><LOG><PATH>p</PATH></LOG></TESKOV>");
}

TEST(ReadUpTo, StopsAtTheRequestedSizeAndReportsAFailedRead) {
  PacketPair pair;
  ASSERT_TRUE(pair.reader);
  ASSERT_EQ(Code(sysio::WriteAll(pair.writer.get(), "abc")), 0);
  ASSERT_EQ(Code(sysio::WriteAll(pair.writer.get(), "defgh")), 0);  // the reader may take only "de"
  const Gathered result = ReadUpTo(pair.reader.get(), 5);
  EXPECT_EQ(result.totals.error, 0);
  EXPECT_EQ(result.bytes, "abcde");

  // Even a read of nothing asks once, so that an unreadable descriptor says so.
  testsupport::TempDir dir;
  const sysio::internal::UniqueFd directory(
      ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(ReadUpTo(directory.get(), 0).totals.error, EISDIR);
}

TEST(ReadAll, ReadsToTheEndWithinItsBounds) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  sysio::internal::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  const std::string text(200'000, 'r');  // several reads' worth
  std::thread writer([&] {
    EXPECT_EQ(Code(sysio::WriteAll(writeEnd.get(), text)), 0);
    writeEnd.reset();
  });
  std::string out = "kept ";
  EXPECT_EQ(Code(sysio::ReadAll(readEnd.get(), out)), 0);
  writer.join();
  EXPECT_EQ(out, "kept " + text);

  // One byte beyond the bound fails, whatever the size of the reads.
  PacketPair pair;
  ASSERT_TRUE(pair.reader);
  ASSERT_EQ(Code(sysio::WriteAll(pair.writer.get(), "12345")), 0);
  ASSERT_EQ(Code(sysio::WriteAll(pair.writer.get(), "6")), 0);
  pair.writer.reset();
  std::string bounded;
  EXPECT_EQ(
      Code(sysio::ReadAll(pair.reader.get(), bounded, {.maxBytes = 5, .deadline = std::nullopt})),
      EFBIG);
  EXPECT_EQ(bounded, "12345");

  std::string none;
  EXPECT_EQ(Code(sysio::ReadAll(-1, none)), EBADF);
}

// Each read takes the room that the text has, so the sizes around a page and around
// the largest read, and a text that already holds much room, all come back whole.
TEST(ReadAll, ReadsFilesOfEverySizeWholeAfterWhatTheTextHeld) {
  testsupport::TempDir dir;
  const std::string path = dir / "file";
  for (const std::size_t size : {0, 1, 4095, 4096, 4097, 65535, 65536, 65537, 300001}) {
    for (const std::size_t reserved : {0, 100, 1 << 20}) {
      std::string content(size, '\0');
      for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 23);
      { std::ofstream(path, std::ios::binary | std::ios::trunc) << content; }
      const sysio::internal::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(fd);
      std::string out = "held ";
      out.reserve(reserved);
      EXPECT_EQ(Code(sysio::ReadAll(fd.get(), out)), 0) << size << " bytes";
      EXPECT_TRUE(out == "held " + content)
          << size << " bytes after room for " << reserved << ", read " << out.size() - 5;
    }
  }
}

TEST(ReadAll, AWriterThatNeitherWritesNorClosesMeetsTheDeadline) {
  PacketPair pair;
  ASSERT_TRUE(pair.reader);
  ASSERT_EQ(Code(sysio::WriteAll(pair.writer.get(), "partial")), 0);  // and the writer stays open
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  EXPECT_EQ(Code(sysio::ReadAll(pair.reader.get(), out,
                                {.maxBytes = std::string::npos, .deadline = deadline})),
            ETIMEDOUT);
  EXPECT_EQ(out, "partial");
}

TEST(WaitChild, ReapsTheChildThroughInterruptedWaits) {
  // A handler without SA_RESTART: each signal ends a waitpid in progress with
  // EINTR, which WaitChild must ride out.
  struct sigaction interrupt {
  }, old{};
  interrupt.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &old), 0);
  int release[2];
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    ::close(release[1]);
    ::_exit(::read(release[0], &c, 1) == 0 ? 7 : 1);  // ends once the test closes its end
  }
  ::close(release[0]);
  const pthread_t waiter = ::pthread_self();
  std::thread interrupter([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::pthread_kill(waiter, SIGUSR1);
    }
    ::close(release[1]);
  });
  const sysio::Result<int> status = sysio::WaitChild(child);
  interrupter.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(status) << status.error().Text();
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);
  EXPECT_EQ(Code(sysio::WaitChild(child)), ECHILD);  // reaped: no such child any more
}

TEST(OpenAndStat, AFifoWithoutWriterDoesNotBlockAndSaysWhatItIs) {
  testsupport::TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const sysio::Result<sysio::Opened> opened = sysio::OpenAndStat(fifo.c_str(), O_RDONLY);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_TRUE(S_ISFIFO(opened->status.st_mode));
  // Blocking mode is back: the descriptor behaves as an ordinary open one.
  EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(OpenAndStat, NoFollowRefusesAFinalLinkAndCreatesNothing) {
  testsupport::TempDir dir;
  const std::string link = dir / "log";
  const std::string target = dir / "target";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const sysio::Result<sysio::Opened> opened =
      sysio::OpenAndStat(link.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
  EXPECT_EQ(Code(opened), ELOOP);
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

namespace {

TEST(FdPair, PipeAndSocketPairAreConnectedAndCloseOnExec) {
  sysio::Result<sysio::FdPair> pipe = sysio::MakePipe(O_NONBLOCK);
  ASSERT_TRUE(pipe) << pipe.error().Text();
  sysio::Result<sysio::FdPair> sockets = sysio::MakeSocketPair(SOCK_SEQPACKET);
  ASSERT_TRUE(sockets) << sockets.error().Text();
  for (const sysio::FdPair* pair : {&*pipe, &*sockets}) {
    for (const int fd : {pair->first.get(), pair->second.get()})
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    const int writer = pair == &*pipe ? pair->second.get() : pair->first.get();
    const int reader = pair == &*pipe ? pair->first.get() : pair->second.get();
    ASSERT_EQ(Code(sysio::WriteAll(writer, "x")), 0);
    char c = 0;
    EXPECT_EQ(::read(reader, &c, 1), 1);
  }
  EXPECT_NE(::fcntl(pipe->first.get(), F_GETFL) & O_NONBLOCK, 0) << "the caller's flags";
  const int held = pipe->first.get();
  { sysio::FdPair gone = std::move(*pipe); }
  EXPECT_EQ(::fcntl(held, F_GETFD), -1) << "closed with its owner";
}

// One request, whatever arrives after it: a reader that must judge only what
// the first read returns (a pid file) never waits for more.
TEST(ReadOnce, MakesOneRequest) {
  sysio::Result<sysio::FdPair> pipe = sysio::MakePipe();
  ASSERT_TRUE(pipe);
  ASSERT_EQ(Code(sysio::WriteAll(pipe->second.get(), "12345")), 0);
  char buf[12];
  const sysio::Result<std::size_t> got = sysio::ReadOnce(pipe->first.get(), buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 5u) << "the write end is still open: a second request would wait";
  pipe->second.reset();
  EXPECT_EQ(*sysio::ReadOnce(pipe->first.get(), buf, sizeof buf), 0u);
  EXPECT_EQ(sysio::ReadOnce(-1, buf, sizeof buf).error().code, EBADF);
}

}  // namespace
