#pragma once

#include <sys/stat.h>

// What this run has decrypted or walked, by device and inode, so that no file is decrypted twice
// and no directory is walked twice, whatever names and links lead to them.

bool already_decrypted(const struct stat& status);
void record_decrypted(const struct stat& status);
// True the first time a directory is met in the run; records it.
bool first_visit(const struct stat& status);
// Starts a fresh run: tests and tools that decrypt several packages in one process.
void forget_run_record();
