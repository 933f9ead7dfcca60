// JournalOutput: a logger's records as entries of the systemd journal, sent
// over journald's native protocol by this process itself.
//
//   sysio::Result<std::unique_ptr<JournalOutput>> journal =
//       JournalOutput::Open(kJournalSocket, JournalIdentifier(argv0));
//   (*journal)->Deliver({LOG_LEVEL_INFO, -1, "main.cpp:88: [INFO][-1]> Started", site});
//
// One datagram carries one entry: fields NAME=value, one a line, and a value
// that holds a line feed in the binary form (the name, a line feed, its size
// as 64 bits little-endian, the bytes, a line feed). An entry too large for
// one datagram goes in a sealed memfd passed with the datagram instead.
//
// Never holds its caller up for long. The socket does not block. When
// journald's queue is full, the first entry waits for room at most
// kRoomWait; from then on every entry that finds no room is given up at
// once, until one is taken in again. The caller counts what was given up
// (Lose) and says so in the next entry that gets through.
//
// Not synchronised: the logger's lock serialises every use. The socket is
// not inherited by programs the process starts; a forked child shares it and
// sends its own entries, which journald attributes to the child. Internal to
// the logger: not installed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sysio/internal/unique_fd.h"
#include "sysio/result.h"
#include "tesklog/sourcesite.h"

namespace tesk::log_internal {

// Where journald listens for its native protocol. Fixed: no setting and no
// environment variable can point a program's records elsewhere.
inline constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";

// How long the first entry that finds journald's queue full waits for room.
// journald empties its queue in well under a millisecond once it runs; 5 ms
// also covers a journald that waits for a time slice on a busy host (a few
// ms), while a journald that is stuck costs the caller these 5 ms once per
// stall, not once per record.
inline constexpr std::chrono::milliseconds kRoomWait{5};

// How long AwaitTakenIn waits at most for journald to read what was sent.
inline constexpr std::chrono::milliseconds kTakenInWait{100};

// The journal's priority of a level id: FATAL 2, ERROR 3, WARN 4, INFO and
// STATISTICS 6, DEBUG, DEBUG1 and DEBUG2 7; a level outside 0 to 7 is written
// as INFO, so 6.
int JournalPriority(std::int64_t level);

// The program's name as the entry's SYSLOG_IDENTIFIER: the last element of
// `argv0`; when that is empty, of the executable /proc/self/exe names; when
// /proc cannot tell, the name the kernel keeps for the thread (its "comm").
std::string JournalIdentifier(std::string_view argv0);

// Appends the field `name`=`value` to `entry`: "NAME=value\n", or in the
// binary form when `value` holds a line feed.
void AppendJournalField(std::string& entry, std::string_view name, std::string_view value);

// What one entry says.
struct JournalRecord {
  std::int64_t level;      // PRIORITY from it, and TESKOV_LEVEL its name
  std::int64_t sessionID;  // TESKOV_SESSION, left out when negative
  // MESSAGE: the record's line as the file would hold it after the date and
  // time, without the line feed that ends it.
  std::string_view message;
  SourceSite site;  // CODE_FILE, CODE_LINE, CODE_FUNC, each when known
};

// Appends the whole entry of `record` to `entry`, with SYSLOG_IDENTIFIER
// `identifier` (left out when empty).
void AppendJournalEntry(std::string& entry, const JournalRecord& record,
                        std::string_view identifier);

class JournalOutput {
 public:
  // Connects a datagram socket to `socketPath` (kJournalSocket for every
  // program; a test binds its own). Fails with the system's error when the
  // socket is missing or refuses (no journald runs).
  [[nodiscard]] static sysio::Result<std::unique_ptr<JournalOutput>> Open(
      const std::string& socketPath, std::string identifier);

  // Sends the entry of `record`: true once the socket took it in, false when
  // it was given up (no room after the one wait, no room while giving up, or
  // any other failure of the send). Counts nothing: see Lose.
  bool Deliver(const JournalRecord& record);

  // True while entries are being given up and the queue still has no room:
  // the caller gives its record up without making its entry (Lose). One
  // poll of the socket, no send.
  bool Refuses() const;

  // Records given up since the last loss report got through.
  std::uint64_t Lost() const { return lost_; }
  void Lose() { ++lost_; }
  void LossReported() { lost_ = 0; }

  // Waits until journald has read every entry this socket sent (this
  // process's and those of processes forked from it), at most kTakenInWait.
  // journald handles datagrams in order: it has handled every entry sent
  // before an empty datagram, which it ignores, once it has read that one.
  // A program that ends right after its last record calls it, so that
  // journald still finds the process when it reads who sent the entry (its
  // unit, for journalctl -u).
  void AwaitTakenIn();

  // A forked child starts with nothing lost: the parent reports its own.
  void ForgetInChild() {
    lost_ = 0;
    givingUp_ = false;
  }

  // The largest entry sent as a datagram (the send buffer's room, at most
  // 128 KiB); a larger one goes in a memfd.
  std::size_t DatagramLimit() const { return datagramLimit_; }

  // What the socket has done so far, for tests: sends tried (each datagram
  // or memfd handed to the system) and waits for room.
  struct Counters {
    std::uint64_t sends = 0;
    std::uint64_t waits = 0;
  };
  Counters counters() const { return counters_; }

 private:
  JournalOutput(sysio::internal::UniqueFd socket, std::string path, std::string identifier);
  // Hands `entry` to the system once, as a datagram or in a memfd: 0, or the
  // system's error.
  int SendOnce(std::string_view entry);
  int SendInMemfd(std::string_view entry);
  // Connects the socket anew after journald was restarted, at most once a
  // second. True when connected.
  bool Reconnect();

  sysio::internal::UniqueFd socket_;
  const std::string path_;
  const std::string identifier_;
  std::size_t datagramLimit_ = 0;
  std::string entry_;       // the entry being sent; reused
  std::uint64_t lost_ = 0;  // given up since the last loss report
  bool givingUp_ = false;   // the queue was full after the one wait
  std::chrono::steady_clock::time_point lastReconnect_{};
  Counters counters_;
};

}  // namespace tesk::log_internal
