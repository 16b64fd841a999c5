/*
 * Turns a finished CameraRun into the report people read and into a results folder that scripts
 * read. report_text puts the report together from the local helpers, each making one part of the
 * run into lines passed through safe_text.h. write_results_folder writes the fate table first
 * through StreamWriter, then one file per finding through write_at, and stops at the first
 * failure. Both only read the run. Every file is created exclusively, so the folder must not
 * already hold any of them.
 */
#include "tools/simcam/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "decrypt/fd.h"
#include "tools/simcam/camera.h"
#include "tools/simcam/safe_text.h"
#include "tools/simcam/stream.h"

namespace {

// Each line of output indented, ending in a newline whatever the output ended in, and a note of what
// was not kept.
std::string indented(const Captured& captured) {
  // The escaped text is split at each line break: "a\nb" gives "   | a\n   | b\n". For "a\n" the
  // loop ends when start reaches the size, so only "   | a\n" is added. Empty output adds no line
  // at all.
  std::string shown = safe_output(captured.bytes), text;
  for (std::size_t start = 0; start < shown.size();) {
    std::size_t end = shown.find('\n', start);
    if (end == std::string::npos) end = shown.size();
    text += "   | " + shown.substr(start, end - start) + "\n";
    start = end + 1;
  }
  // Bytes past what the capture kept are only counted, so the report gives their number instead of
  // their text.
  if (captured.dropped > 0) text += "   (" + std::to_string(captured.dropped) + " more bytes, not kept)\n";
  return text;
}

std::string status_line(const CameraRun& run, std::uint64_t timeout_seconds) {
  // A timed-out run has no status to show, so the line names the --timeout value instead.
  if (run.ending == Ending::timed_out) {
    return "exit status: none: the run did not end within " + std::to_string(timeout_seconds) +
           " s (--timeout), and the camera was ended\n";
  }
  if (run.ending == Ending::out_of_memory) {
    return "exit status: " + std::to_string(run.status()) +
           (run.emulated_machine ? "; the camera ran out of memory, and its kernel ended processes of it"
                                 : "; the sandbox passed its memory bound, and the kernel ended processes of it") +
           " (out_of_memory)\n";
  }
  return "exit status: " + std::to_string(run.status()) + "\n";
}

std::string files_text(const CameraRun& run) {
  std::string text;
  for (const FileRecord& file : run.files) text += "   " + safe_name(file.path) + ": " + fate_text(file) + "\n";
  return text;
}

std::string outside_text(const CameraRun& run) {
  std::string text;
  for (const OutsideRecord& record : run.outside) {
    text += "   " + safe_name(record.path) + ": " + code_of(record.fate) + "\n";
  }
  return text;
}

bool write_at(int folder, const char* name, const std::string& content, std::string& error) {
  // O_EXCL makes a file already there an error, and O_NOFOLLOW refuses a symbolic link at that
  // name, so nothing in the folder is overwritten or written through.
  Fd file(openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  // close() is checked as well, since a file system may report a write error only there. release()
  // hands the descriptor over so that Fd does not close it a second time.
  if (!file || !write_all(file.get(), content.data(), content.size()) || close(file.release()) != 0) {
    error = std::string("cannot write the results' ") + name + " (" + strerror(errno) + ")";
    return false;
  }
  return true;
}

// Pairs, one a line: "NAME<tab>FATE".
template <class Records, class Line>
std::string lines_of(const Records& records, Line line) {
  std::string text;
  for (const auto& record : records) text += line(record) + "\n";
  return text;
}

// What the emulated machine's kernel reported, when it reported anything.
std::string kernel_text(const CameraRun& run) {
  // Without reports the whole section, heading included, is left out.
  if (run.kernel_reports.empty()) return "";
  std::string text = "-- the camera's kernel reported:\n";
  // safe_line escapes line breaks, so one report cannot split into lines that look like the tool's
  // own.
  for (const std::string& report : run.kernel_reports) text += "   | " + safe_line(report) + "\n";
  return text;
}

}  // namespace

std::string report_text(const CameraRun& run, std::uint64_t timeout_seconds) {
  // Unreported runs are told apart first. The panic is tested before the emulated-machine case,
  // which would otherwise also match it and call it running out of memory.
  if (run.unreported && run.ending == Ending::kernel_panic) {
    return "exit status: unknown; the camera's kernel panicked, and the machine ended (kernel_panic)\n"
           "-- the camera's kernel panicked before it could report: its output, the services stopped, the processes "
           "and the files are unknown\n" +
           kernel_text(run);
  }
  if (run.unreported && run.emulated_machine) {
    return "exit status: unknown; the camera's kernel ran out of memory, and ended the camera's supervisor "
           "(out_of_memory)\n"
           "-- the camera ran the machine out of memory before it could report: its output, the services stopped, "
           "the processes and the files are unknown\n" +
           kernel_text(run);
  }
  if (run.unreported) {
    return "exit status: unknown; the sandbox passed its memory bound, and the kernel ended processes of it "
           "(out_of_memory)\n"
           "-- the camera was ended by the memory bound before it could report: its output, the services stopped, "
           "the processes and the files are unknown\n";
  }
  std::string stopped;
  for (const std::string& service : run.services_stopped) stopped.append(" ").append(safe_name(service));
  std::string processes;
  for (const ProcessRecord& process : run.processes) {
    processes.append("   ").append(safe_name(process.name)).append(": ").append(code_of(process.fate)).append("\n");
  }
  // The division truncates: a ramdisk_kib of 1536 shows as 1 MiB. The package file's path is
  // RAMDISK and PACKAGE_FILE_NAME joined by a slash.
  std::string report = status_line(run, timeout_seconds) + "-- standard output (the scripts' output included):\n" +
                       indented(run.out) + "-- standard error:\n" + indented(run.err) +
                       "-- services stopped, in order:" + stopped + "\n" + "-- processes:\n" + processes +
                       "-- package file " + RAMDISK + "/" + PACKAGE_FILE_NAME + ": " + code_of(run.package_file) +
                       "\n" + "-- RAM disk size limit afterwards: " + std::to_string(run.ramdisk_kib / 1024) +
                       " MiB\n" + "-- package files:\n" + files_text(run);
  // The optional sections appear only when the run holds their data, and the kernel's reports
  // always come last.
  if (run.release_file_given) {
    report += "-- release floor in " + safe_name(run.release_file) + ": " + safe_name(run.floor_before) +
              " before the run, " + safe_name(run.floor_after) + " after it\n";
  }
  if (run.outside_given) report += "-- files outside the RAM disk:\n" + outside_text(run);
  return report + kernel_text(run);
}

bool write_results_folder(int folder, const CameraRun& run, std::string& error) {
  std::string services;
  for (const std::string& service : run.services_stopped) services += service + "\n";
  std::string files = lines_of(run.files, [](const FileRecord& f) { return safe_name(f.path) + "\t" + fate_text(f); });
  std::string processes =
      lines_of(run.processes, [](const ProcessRecord& p) { return safe_name(p.name) + "\t" + code_of(p.fate); });
  // This is one line of three numbers separated by spaces, in the order wall_ns, max_rss_kib,
  // minor_faults.
  std::string measure = std::to_string(run.wall_ns) + " " + std::to_string(run.max_rss_kib) + " " +
                        std::to_string(run.minor_faults) + "\n";
  // The table itself, as tools read it.
  Fd table(openat(folder, "table", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!table) {
    error = std::string("cannot write the results' table (") + strerror(errno) + ")";
    return false;
  }
  // The writer buffers, so a failed write shows only when flush() is checked below.
  StreamWriter writer(table.get());
  write_camera_run(writer, run);
  if (!writer.flush()) {
    error = std::string("cannot write the results' table (") + strerror(writer.error()) + ")";
    return false;
  }
  // The && chain stops at the first file that fails, so error holds that file's reason and the
  // files already written stay. A timed-out run gets no status file. stdout and stderr hold the
  // captured bytes unescaped. refusal and release_floor are created empty when the run has nothing
  // for them.
  bool written =
      (run.ending == Ending::timed_out || write_at(folder, "status", std::to_string(run.status()) + "\n", error)) &&
      write_at(folder, "stdout", run.out.bytes, error) && write_at(folder, "stderr", run.err.bytes, error) &&
      write_at(folder, "services_stopped", services, error) && write_at(folder, "processes", processes, error) &&
      write_at(folder, "package_file", std::string(code_of(run.package_file)) + "\n", error) &&
      write_at(folder, "ramdisk_kib", std::to_string(run.ramdisk_kib) + "\n", error) &&
      write_at(folder, "files", files, error) && write_at(folder, "measure", measure, error) &&
      write_at(folder, "refusal", run.refused ? std::string(refusal_code(run.refusal)) + "\n" : "", error) &&
      write_at(folder, "release_floor", run.release_file_given ? run.floor_before + "\n" + run.floor_after + "\n" : "",
               error) &&
      write_at(folder, "kernel_reports",
               lines_of(run.kernel_reports, [](const std::string& report) { return safe_line(report); }), error);
  // outside is written only when the run gave it, and only after every other file succeeded.
  if (written && run.outside_given) {
    written = write_at(
        folder, "outside",
        lines_of(run.outside, [](const OutsideRecord& r) { return safe_name(r.path) + "\t" + code_of(r.fate); }),
        error);
  }
  return written;
}
