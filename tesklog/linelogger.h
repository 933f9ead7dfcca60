// Line stamping: turns a record text into one log line
//
//   2024/03/09 14:02:11.123456 loader.cpp:88: [INFO][-1]> Started
//
// with the local date and time (microseconds), the base name and line of the
// calling statement, and a line feed unless the text already ends with one.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "tesklog/sourcesite.h"

namespace tesk {

class LineLogger {
 public:
  explicit LineLogger(std::string prefix = "") : prefix_(std::move(prefix)) {}
  // Appends one stamped line "YYYY/MM/DD HH:MM:SS.uuuuuu <prefix><file>:<line>:
  // <text>" to `buf`. Not synchronised: the caller serialises.
  void Output(std::string& buf, std::string_view text, const SourceSite& site);

 private:
  std::string prefix_;
  // The date-and-seconds part of the stamp is reformatted only when the second
  // changes: records come far more often than seconds pass.
  std::time_t cachedSecond_ = -1;
  std::string cachedDateTime_;
};

}  // namespace tesk
