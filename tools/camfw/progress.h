#pragma once

#include <cstdint>
#include <string>

// A progress line on standard error, for packages over 64 MiB, and only on a terminal.
class Progress {
 public:
  Progress(const std::string& what, std::uint64_t total_bytes);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void advance(std::uint64_t bytes);

  // Ends the line of a progress that is showing, so that a message can follow on a line of its own;
  // the progress goes on below it.
  static void break_line();

 private:
  void show();

  std::string what_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  std::uint64_t shown_mib_ = UINT64_MAX;
  bool active_;
};
