#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// A progress line on standard error, for packages over 64 MiB, and only on a terminal.
class Progress {
 public:
  // What the line shows after the step's name: the amount done of the whole ("12 / 70 MiB"), the same
  // with the rate and the time left, or the seconds the step has taken (a step with no amount to count).
  enum class Shows { amount, rate_and_time_left, seconds };

  Progress(const std::string& what, std::uint64_t total_bytes, Shows shows = Shows::amount);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void advance(std::uint64_t bytes);
  // The amount done so far (with Shows::seconds, the seconds taken).
  void advance_to(std::uint64_t done);

  // Ends the line of a progress that is showing, so that a message can follow on a line of its own;
  // the progress goes on below it.
  static void break_line();

 private:
  void show();
  std::string detail() const;

  std::string what_;
  std::uint64_t total_;
  Shows shows_;
  std::uint64_t done_ = 0;
  std::uint64_t shown_ = UINT64_MAX;
  bool active_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};
