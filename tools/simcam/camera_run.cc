/*
 * Writes and reads the camera's fate table as a line stream: the header "simcam-run 1", the
 * records of run_records in the table's order, the installer's stdout and stderr as counted blocks
 * of bytes, then an end record holding the file count. One table serves both ways: write_records
 * walks it to write, and read_record finds each line's record in it through record_of. A Reading
 * keeps the reader's state from line to line: whether the end came, whether an installer record
 * was seen, and the bound on file records. The code arrays give each enumerator its text by
 * position.
 */
#include "tools/simcam/camera_run.h"

#include <array>

#include "camera/camera_model.h"
#include "tools/simcam/record_table.h"
#include "tools/simcam/safe_text.h"

namespace {

constexpr const char* HEADER = "simcam-run";
constexpr const char* VERSION = "1";
// Far above any real run, so that a reader never takes a stream of any length on trust.
constexpr std::uint64_t MAX_OUTPUT = 256ULL * 1024 * 1024;
// The bound on the entries of each repeated record below but the kernel reports.
constexpr std::uint64_t MAX_RECORDS = 64ULL * 1024 * 1024;
constexpr std::uint64_t MAX_KERNEL_REPORTS = 64;

// Each array here lists its enum's enumerators in their declared order, since code_of indexes it
// by the enumerator's value: FileFate::plain is 3, so it reads "plain".
constexpr std::array<const char*, 9> FILE_FATES = {"decrypted", "not_decrypted", "changed", "plain",   "deleted",
                                                   "link",      "fifo",          "socket",  "left_out"};
constexpr std::array<const char*, 4> NAMINGS = {"none", "already_decrypted", "undecryptable", "named"};
constexpr std::array<const char*, 2> PROCESS_FATES = {"killed", "survived"};
constexpr std::array<const char*, 3> PACKAGE_FILES = {"absent", "kept", "deleted"};
constexpr std::array<const char*, 3> OUTSIDE_FATES = {"unchanged", "changed", "deleted"};
constexpr std::array<const char*, 4> ENDINGS = {"ran", "timed_out", "out_of_memory", "kernel_panic"};
// By SignatureFault.
constexpr std::array<const char*, 12> REFUSALS = {"not_signed",
                                                  "bad_signature",
                                                  "bad_manifest",
                                                  "unreadable",
                                                  "not_in_signed_manifest",
                                                  "missing_from_signed_package",
                                                  "changed_since_signing",
                                                  "second_name_of_a_signed_file",
                                                  "not_for_product",
                                                  "older_release",
                                                  "unreadable_release_file",
                                                  "bad_release_file"};
// This checks only the count against SignatureFault's last enumerator; the order of the names is
// kept by hand.
static_assert(static_cast<std::size_t>(SignatureFault::bad_release_file) + 1 == REFUSALS.size(),
              "a refusal's name for each difference");

std::string number(std::uint64_t value) { return std::to_string(value); }

// The byte count lets the output hold newlines: "ok\nok" is written as "output stdout 5 0", its 5
// bytes, then the newline that read_output requires after them.
void write_output(StreamWriter& out, const char* which, const Captured& captured) {
  out.line({"output", which, number(captured.bytes.size()), number(captured.dropped)});
  out.bytes(captured.bytes.data(), captured.bytes.size());
  out.bytes("\n", 1);
}

// Indexed by the bool: false gives "signal", true "exited".
constexpr std::array<const char*, 2> EXITS = {"signal", "exited"};  // by CameraRun::exited

// What a reader of the table keeps beside the run.
struct Reading {
  StreamReader& in;
  CameraRun& run;
  // read_record refuses a file record once this many files are held.
  std::size_t most_files;
  // Set only by a whole end record; it ends the loop in read_camera_run_after.
  bool ended = false;
  bool seen_installer = false;
};

bool read_output(Reading& r, const std::vector<std::string>& f) {
  std::uint64_t length = 0, dropped = 0;
  // The length is bounded by MAX_OUTPUT before that many bytes are read.
  if (f.size() != 4 || !number_field(f[2], length, MAX_OUTPUT) || !number_field(f[3], dropped)) return false;
  // Any stream name but stdout or stderr leaves this null, and the record fails.
  Captured* captured = f[1] == "stdout" ? &r.run.out : f[1] == "stderr" ? &r.run.err : nullptr;
  std::string end;
  // The line after the bytes must be empty: the newline write_output puts after them.
  if (captured == nullptr || !r.in.bytes(length, captured->bytes) || !r.in.line(end) || !end.empty()) return false;
  captured->dropped = dropped;
  return true;
}

// The table's records, each field named once, in the order they are written; the installer's output
// and the end record follow them.
const std::vector<Record<CameraRun>>& run_records() {
  // Built on the first call and shared by the writer and the reader, so both see one order and one
  // set of fields.
  static const std::vector<Record<CameraRun>> table = {
      once<CameraRun>("ending", {code(&CameraRun::ending, ENDINGS)}),
      once_given<CameraRun>("unreported", &CameraRun::unreported),
      once_given<CameraRun>("emulated-machine", &CameraRun::emulated_machine),
      each<CameraRun, std::string>("kernel-report", &CameraRun::kernel_reports, {whole_text()}, MAX_KERNEL_REPORTS),
      once<CameraRun>("installer", {code(&CameraRun::exited, EXITS), number(&CameraRun::code, 255)}),
      once<CameraRun>("measure",
                      {number(&CameraRun::wall_ns), number(&CameraRun::max_rss_kib), number(&CameraRun::minor_faults)}),
      each<CameraRun, std::string>("service", &CameraRun::services_stopped, {whole_text()}, MAX_RECORDS),
      each<CameraRun, ProcessRecord>("process", &CameraRun::processes,
                                     {text(&ProcessRecord::name), code(&ProcessRecord::fate, PROCESS_FATES)},
                                     MAX_RECORDS),
      once<CameraRun>("package-file", {code(&CameraRun::package_file, PACKAGE_FILES)}),
      once<CameraRun>("ramdisk-kib", {number(&CameraRun::ramdisk_kib)}),
      once_given<CameraRun>("shell-failed", &CameraRun::shell_failed),
      once_given<CameraRun>("refusal", &CameraRun::refused, {code(&CameraRun::refusal, REFUSALS)}),
      each<CameraRun, FileRecord>(
          "file", &CameraRun::files,
          {text(&FileRecord::path), code(&FileRecord::fate, FILE_FATES), code(&FileRecord::naming, NAMINGS),
           number(&FileRecord::size), text(&FileRecord::sha256), text(&FileRecord::target)},
          MAX_RECORDS),
      once_given<CameraRun>(
          "release-floor", &CameraRun::release_file_given,
          {text(&CameraRun::release_file), text(&CameraRun::floor_before), text(&CameraRun::floor_after)}),
      once_given<CameraRun>("outside-given", &CameraRun::outside_given),
      each<CameraRun, OutsideRecord>("outside", &CameraRun::outside,
                                     {text(&OutsideRecord::path), code(&OutsideRecord::fate, OUTSIDE_FATES)},
                                     MAX_RECORDS),
      each<CameraRun, SentRecord>("sent", &CameraRun::sent, {text(&SentRecord::path), text(&SentRecord::sha256)},
                                  MAX_RECORDS),
  };
  return table;
}

// One line of the table, past its first: a record of the table, the output, or the end.
bool read_record(Reading& r, const std::vector<std::string>& f) {
  // Output is read outside the table: raw bytes follow its line.
  if (f[0] == "output") return read_output(r, f);
  // The count closes the table: a table cut short at a record's end is not taken for a whole one.
  std::uint64_t files = 0;
  // The assignment inside the condition sets ended only once every check holds. With three file
  // records read, "end 3" closes the table; "end 4" fails.
  if (f[0] == "end")
    return f.size() == 2 && number_field(f[1], files) && files == r.run.files.size() && (r.ended = true);
  // Checked before the record is read: with most_files 2, a third file line fails.
  if (f[0] == "file" && r.run.files.size() >= r.most_files) return false;
  // A first field that names no record of the table gives null, and the line fails.
  const Record<CameraRun>* record = record_of(run_records(), f);
  if (record == nullptr || !record->read(r.run, f)) return false;
  // A file record with no path names nothing.
  if (f[0] == "file" && r.run.files.back().path.empty()) return false;
  // Required only once the end has come, in read_camera_run_after.
  if (f[0] == "installer") r.seen_installer = true;
  return true;
}

}  // namespace

// Each returns its array's entry at the enumerator's position.
const char* code_of(FileFate fate) { return FILE_FATES[static_cast<std::size_t>(fate)]; }
const char* code_of(Naming naming) { return NAMINGS[static_cast<std::size_t>(naming)]; }
const char* code_of(ProcessFate fate) { return PROCESS_FATES[static_cast<std::size_t>(fate)]; }
const char* code_of(PackageFile fate) { return PACKAGE_FILES[static_cast<std::size_t>(fate)]; }
const char* code_of(OutsideFate fate) { return OUTSIDE_FATES[static_cast<std::size_t>(fate)]; }
const char* code_of(Ending ending) { return ENDINGS[static_cast<std::size_t>(ending)]; }
const char* refusal_code(SignatureFault fault) { return REFUSALS[static_cast<std::size_t>(fault)]; }

// The order written is the one run_records lists, then both outputs, then the end; the reader
// takes output lines wherever they stand among the records.
void write_camera_run(StreamWriter& out, const CameraRun& run) {
  out.line({HEADER, VERSION});
  write_records(out, run_records(), run);
  write_output(out, "stdout", run.out);
  write_output(out, "stderr", run.err);
  out.line({"end", number(run.files.size())});
}

// Only an exact match counts: another version's header is not a table's first line.
bool starts_camera_run(const std::string& line) { return line == std::string(HEADER) + " " + VERSION; }

bool read_camera_run_after(const std::string& first_line, StreamReader& in, CameraRun& run, std::string& error,
                           std::size_t most_files) {
  // Reset first, so no field of an earlier value of `run` mixes into this table.
  run = CameraRun();
  if (!starts_camera_run(first_line)) {
    // Only the first 40 bytes, through safe_name, go into the message.
    error = "not a camera's table (it begins \"" + safe_name(first_line.substr(0, 40)) + "\")";
    return false;
  }
  Reading reading{in, run, most_files};
  std::string line;
  while (!reading.ended) {
    if (!in.line(line)) {
      // A reader's own error is reported as it stands; none means the stream simply ended early.
      error = in.error().empty() ? "the table ends before its end record" : "the table: " + in.error();
      return false;
    }
    std::vector<std::string> f = fields_of(line);
    if (!read_record(reading, f)) {
      error = "not a record of the table: \"" + safe_name(line.substr(0, 80)) + "\"";
      return false;
    }
  }
  // A table with an end record but no installer record is still refused.
  if (!reading.seen_installer) {
    error = "the table has no installer record";
    return false;
  }
  return true;
}

// most_files keeps its default, SIZE_MAX: no bound on file records.
bool read_camera_run(StreamReader& in, CameraRun& run, std::string& error) {
  std::string first;
  if (!in.line(first)) {
    error = in.error().empty() ? "no table" : "the table: " + in.error();
    return false;
  }
  return read_camera_run_after(first, in, run, error);
}

std::vector<std::string> progress_fields(const ProgressRecord& progress) {
  // The step goes through field, which read_progress undoes with unfield.
  return {"progress", field(progress.step), number(progress.done), number(progress.total)};
}

bool read_progress(const std::string& line, ProgressRecord& progress) {
  std::vector<std::string> f = fields_of(line);
  // Exactly four fields, the first "progress"; the numbers must parse.
  return f.size() == 4 && f[0] == "progress" && unfield(f[1], progress.step) && number_field(f[2], progress.done) &&
         number_field(f[3], progress.total);
}

std::string fate_text(const FileRecord& file) {
  // Any naming but none adds the suffix: not_decrypted with undecryptable gives "not decrypted,
  // reported". Decrypted, plain, deleted and left_out files never carry it.
  std::string reported = file.naming == Naming::none ? "" : ", reported";
  switch (file.fate) {
    case FileFate::decrypted:
      return "decrypted (" + number(file.size) + " bytes)";
    case FileFate::not_decrypted:
      return "not decrypted" + reported;
    case FileFate::changed:
      // is_plain on the path picks the text: a plain file that changed is not called undecrypted.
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
      // For a device file, target holds its type, "c" or "b".
      return "special file (" + safe_name(file.target) + "), left out: a sandbox makes no device files";
  }
  // Reached only by a value outside FileFate's enumerators, which gets an empty text.
  return "";
}
