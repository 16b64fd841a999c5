#include "tools/simcam/camera_run.h"

#include <array>
#include <functional>
#include <map>

#include "camera/camera_model.h"
#include "tools/simcam/safe_text.h"

namespace {

constexpr const char* HEADER = "simcam-run";
constexpr const char* VERSION = "1";
// Far above any real run, so that a reader never takes a stream of any length on trust.
constexpr std::uint64_t MAX_OUTPUT = 256ULL * 1024 * 1024;
constexpr std::uint64_t MAX_RECORDS = 64ULL * 1024 * 1024;

constexpr std::array<const char*, 9> FILE_FATES = {"decrypted", "not_decrypted", "changed", "plain",   "deleted",
                                                   "link",      "fifo",          "socket",  "left_out"};
constexpr std::array<const char*, 4> NAMINGS = {"none", "already_decrypted", "undecryptable", "named"};
constexpr std::array<const char*, 2> PROCESS_FATES = {"killed", "survived"};
constexpr std::array<const char*, 3> PACKAGE_FILES = {"absent", "kept", "deleted"};
constexpr std::array<const char*, 3> OUTSIDE_FATES = {"unchanged", "changed", "deleted"};
constexpr std::array<const char*, 3> ENDINGS = {"ran", "timed_out", "out_of_memory"};

template <class Enum, std::size_t N>
bool code_from(const std::array<const char*, N>& codes, const std::string& text, Enum& value) {
  for (std::size_t i = 0; i < N; ++i) {
    if (text == codes[i]) {
      value = static_cast<Enum>(i);
      return true;
    }
  }
  return false;
}

std::string number(std::uint64_t value) { return std::to_string(value); }

void write_output(StreamWriter& out, const char* which, const Captured& captured) {
  out.line({"output", which, number(captured.bytes.size()), number(captured.dropped)});
  out.bytes(captured.bytes.data(), captured.bytes.size());
  out.bytes("\n", 1);
}

// Reading: each record's name with what its fields hold.
struct Reading {
  StreamReader& in;
  CameraRun& run;
  std::string error;
  bool ended = false;
  bool seen_installer = false;

  bool fail(const std::string& why) {
    error = why;
    return false;
  }
};

using RecordReader = std::function<bool(Reading&, const std::vector<std::string>&)>;

bool read_output(Reading& r, const std::vector<std::string>& f) {
  std::uint64_t length = 0, dropped = 0;
  if (f.size() != 4 || !number_field(f[2], length, MAX_OUTPUT) || !number_field(f[3], dropped)) return false;
  Captured* captured = f[1] == "stdout" ? &r.run.out : f[1] == "stderr" ? &r.run.err : nullptr;
  std::string end;
  if (captured == nullptr || !r.in.bytes(length, captured->bytes) || !r.in.line(end) || !end.empty()) return false;
  captured->dropped = dropped;
  return true;
}

bool read_file_record(Reading& r, const std::vector<std::string>& f) {
  FileRecord file;
  if (f.size() != 7 || !unfield(f[1], file.path) || file.path.empty() || !code_from(FILE_FATES, f[2], file.fate) ||
      !code_from(NAMINGS, f[3], file.naming) || !number_field(f[4], file.size) || !unfield(f[5], file.sha256) ||
      !unfield(f[6], file.target) || r.run.files.size() >= MAX_RECORDS) {
    return false;
  }
  r.run.files.push_back(std::move(file));
  return true;
}

const std::map<std::string, RecordReader>& record_readers() {
  static const std::map<std::string, RecordReader> readers = {
      {"ending", [](Reading& r, const auto& f) { return f.size() == 2 && code_from(ENDINGS, f[1], r.run.ending); }},
      {"installer",
       [](Reading& r, const auto& f) {
         std::uint64_t code = 0;
         r.seen_installer = true;
         r.run.exited = f.size() == 3 && f[1] == "exited";
         return f.size() == 3 && (f[1] == "exited" || f[1] == "signal") && number_field(f[2], code, 255) &&
                (r.run.code = static_cast<int>(code), true);
       }},
      {"measure",
       [](Reading& r, const auto& f) {
         return f.size() == 4 && number_field(f[1], r.run.wall_ns) && number_field(f[2], r.run.max_rss_kib) &&
                number_field(f[3], r.run.minor_faults);
       }},
      {"service",
       [](Reading& r, const auto& f) {
         std::string name;
         if (f.size() != 2 || !unfield(f[1], name) || r.run.services_stopped.size() >= MAX_RECORDS) return false;
         r.run.services_stopped.push_back(name);
         return true;
       }},
      {"process",
       [](Reading& r, const auto& f) {
         ProcessRecord process;
         if (f.size() != 3 || !unfield(f[1], process.name) || !code_from(PROCESS_FATES, f[2], process.fate)) {
           return false;
         }
         r.run.processes.push_back(process);
         return true;
       }},
      {"package-file",
       [](Reading& r, const auto& f) { return f.size() == 2 && code_from(PACKAGE_FILES, f[1], r.run.package_file); }},
      {"ramdisk-kib", [](Reading& r, const auto& f) { return f.size() == 2 && number_field(f[1], r.run.ramdisk_kib); }},
      {"file", read_file_record},
      {"shell-failed", [](Reading& r, const auto& f) { return f.size() == 1 && (r.run.shell_failed = true); }},
      {"outside-given", [](Reading& r, const auto& f) { return f.size() == 1 && (r.run.outside_given = true); }},
      {"outside",
       [](Reading& r, const auto& f) {
         OutsideRecord record;
         if (f.size() != 3 || !unfield(f[1], record.path) || !code_from(OUTSIDE_FATES, f[2], record.fate) ||
             r.run.outside.size() >= MAX_RECORDS) {
           return false;
         }
         r.run.outside.push_back(record);
         return true;
       }},
      {"output", read_output},
      {"end",
       [](Reading& r, const auto& f) {
         std::uint64_t files = 0;
         // The count closes the table: a table cut short at a record's end is not taken for a whole one.
         return f.size() == 2 && number_field(f[1], files) && files == r.run.files.size() && (r.ended = true);
       }},
  };
  return readers;
}

}  // namespace

const char* code_of(FileFate fate) { return FILE_FATES[static_cast<std::size_t>(fate)]; }
const char* code_of(Naming naming) { return NAMINGS[static_cast<std::size_t>(naming)]; }
const char* code_of(ProcessFate fate) { return PROCESS_FATES[static_cast<std::size_t>(fate)]; }
const char* code_of(PackageFile fate) { return PACKAGE_FILES[static_cast<std::size_t>(fate)]; }
const char* code_of(OutsideFate fate) { return OUTSIDE_FATES[static_cast<std::size_t>(fate)]; }
const char* code_of(Ending ending) { return ENDINGS[static_cast<std::size_t>(ending)]; }

void write_camera_run(StreamWriter& out, const CameraRun& run) {
  out.line({HEADER, VERSION});
  out.line({"ending", ENDINGS[static_cast<std::size_t>(run.ending)]});
  out.line({"installer", run.exited ? "exited" : "signal", number(static_cast<std::uint64_t>(run.code))});
  out.line({"measure", number(run.wall_ns), number(run.max_rss_kib), number(run.minor_faults)});
  for (const std::string& service : run.services_stopped) out.line({"service", field(service)});
  for (const ProcessRecord& process : run.processes) out.line({"process", field(process.name), code_of(process.fate)});
  out.line({"package-file", code_of(run.package_file)});
  out.line({"ramdisk-kib", number(run.ramdisk_kib)});
  if (run.shell_failed) out.line({"shell-failed"});
  for (const FileRecord& file : run.files) {
    out.line({"file", field(file.path), code_of(file.fate), code_of(file.naming), number(file.size), field(file.sha256),
              field(file.target)});
  }
  if (run.outside_given) out.line({"outside-given"});
  for (const OutsideRecord& record : run.outside) out.line({"outside", field(record.path), code_of(record.fate)});
  write_output(out, "stdout", run.out);
  write_output(out, "stderr", run.err);
  out.line({"end", number(run.files.size())});
}

bool starts_camera_run(const std::string& line) { return line == std::string(HEADER) + " " + VERSION; }

bool read_camera_run_after(const std::string& first_line, StreamReader& in, CameraRun& run, std::string& error) {
  run = CameraRun();
  if (!starts_camera_run(first_line)) {
    error = "not a camera's table (it begins \"" + safe_name(first_line.substr(0, 40)) + "\")";
    return false;
  }
  Reading reading{in, run, ""};
  std::string line;
  while (!reading.ended) {
    if (!in.line(line)) {
      error = in.error().empty() ? "the table ends before its end record" : "the table: " + in.error();
      return false;
    }
    std::vector<std::string> f = fields_of(line);
    auto reader = record_readers().find(f[0]);
    if (reader == record_readers().end() || !reader->second(reading, f)) {
      error = "not a record of the table: \"" + safe_name(line.substr(0, 80)) + "\"";
      return false;
    }
  }
  if (!reading.seen_installer) {
    error = "the table has no installer record";
    return false;
  }
  return true;
}

bool read_camera_run(StreamReader& in, CameraRun& run, std::string& error) {
  std::string first;
  if (!in.line(first)) {
    error = in.error().empty() ? "no table" : "the table: " + in.error();
    return false;
  }
  return read_camera_run_after(first, in, run, error);
}

std::vector<std::string> progress_fields(const ProgressRecord& progress) {
  return {"progress", field(progress.step), number(progress.done), number(progress.total)};
}

bool read_progress(const std::string& line, ProgressRecord& progress) {
  std::vector<std::string> f = fields_of(line);
  return f.size() == 4 && f[0] == "progress" && unfield(f[1], progress.step) && number_field(f[2], progress.done) &&
         number_field(f[3], progress.total);
}

std::string fate_text(const FileRecord& file) {
  std::string reported = file.naming == Naming::none ? "" : ", reported";
  switch (file.fate) {
    case FileFate::decrypted:
      return "decrypted (" + number(file.size) + " bytes)";
    case FileFate::not_decrypted:
      return "not decrypted" + reported;
    case FileFate::changed:
      if (is_plain(file.path)) return "changed by the run (plain file, " + number(file.size) + " bytes)" + reported;
      return "changed by the run, not decrypted (" + number(file.size) + " bytes)" + reported;
    case FileFate::plain:
      return "left alone (plain file)";
    case FileFate::deleted:
      return "deleted";
    case FileFate::link:
      return "link to \"" + safe_name(file.target) + "\"" + reported;
    case FileFate::fifo:
      return "fifo" + reported;
    case FileFate::socket:
      return "socket" + reported;
    case FileFate::left_out:
      return "special file (" + safe_name(file.target) + "), left out: a sandbox makes no device files";
  }
  return "";
}
