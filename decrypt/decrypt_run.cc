/*
 * Keeps each finding of the run in order, passes it to `report` when one is set, and returns -1.
 */
#include "decrypt/decrypt_run.h"

int DecryptRun::record(Finding finding, const std::string& path, int error, std::string reason,
                       std::string library_lines) {
  records.push_back({finding, path, error, std::move(reason), std::move(library_lines)});
  if (report) report(records.back());
  return -1;
}
