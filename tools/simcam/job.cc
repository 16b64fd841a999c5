/*
 * Writes and reads the job as a line stream: a header line, one line per field of Job as the
 * shared record table lays them out, then an end line. The reader requires the header first,
 * matches each following line to a record by its fields and stops at the end line, refusing a job
 * with no command. The program and standard-input writers that follow each send a line carrying a
 * byte count, then exactly that many raw bytes.
 */
#include "tools/simcam/job.h"

#include "tools/simcam/record_table.h"

namespace {

// read_job refuses a stream whose very first line is not exactly this.
constexpr const char* HEADER = "simcam-job 1";
constexpr const char* END = "job-end";
// Far above any real job, so that a reader never takes a stream of any length on trust.
constexpr std::size_t MAX_ARGUMENTS = 4096, MAX_VARIABLES = 4096;
// The largest key descriptor a job record may carry: 1 << 20, that is 1048576.
constexpr std::uint64_t MAX_DESCRIPTOR = 1 << 20;

using Variable = std::pair<std::string, std::string>;

// The job's records, each field named once.
const std::vector<Record<Job>>& job_records() {
  // Built once on first use and shared by write_job and read_job, so both sides agree on every
  // record's name and fields.
  static const std::vector<Record<Job>> table = {
      once_given<Job>("sealcheck", &Job::sealcheck),
      once_given<Job>("arm-userland", &Job::arm_userland, {text(&Job::emulator)}),
      once_given<Job>("host-libraries", &Job::host_libraries),
      once_given<Job>("break-shell", &Job::break_shell),
      once_given<Job>("ramdisk-room", &Job::ramdisk_room_set, {number(&Job::ramdisk_room_kib)}),
      once<Job>("timeout", {number(&Job::timeout_seconds)}),
      once_given<Job>("digests", &Job::digests),
      once_given<Job>("keep", &Job::keep),
      once_given<Job>("wrap-output", &Job::wrap_output),
      once_given<Job>("progress", &Job::progress),
      once_given<Job>("outside", &Job::outside),
      once<Job>("sizes", {number(&Job::ramdisk_kib), number(&Job::outside_kib)}),
      once<Job>("key-descriptor", {number(&Job::key_descriptor, MAX_DESCRIPTOR)},
                [](const Job& job) { return job.key_descriptor >= 0; }),
      each<Job, Variable>("env", &Job::environment, {text(&Variable::first), text(&Variable::second)}, MAX_VARIABLES),
      each<Job, std::string>("argv", &Job::command, {whole_text()}, MAX_ARGUMENTS),
  };
  return table;
}

}  // namespace

void write_job(StreamWriter& out, const Job& job) {
  out.line({HEADER});
  write_records(out, job_records(), job);
  out.line({END});
}

bool read_job(StreamReader& in, Job& job, std::string& error) {
  std::string line;
  if (!in.line(line) || line != HEADER) {
    error = "the stream into the camera does not begin with a job";
    return false;
  }
  while (in.line(line)) {
    std::vector<std::string> f = fields_of(line);
    // On the end line, success needs a non-empty command; otherwise the comma expression sets the
    // error and yields false.
    if (f.size() == 1 && f[0] == END) return !job.command.empty() || (error = "the job names no program", false);
    // A line with an unknown record name or malformed fields fails, quoting at most its first 80
    // characters.
    const Record<Job>* record = record_of(job_records(), f);
    if (record == nullptr || !record->read(job, f)) {
      error = "not a record of a job: \"" + line.substr(0, 80) + "\"";
      return false;
    }
  }
  // Reached only when the stream runs out before the end line; the reader's own error is appended
  // when it has one.
  error = "the job ends early" + (in.error().empty() ? "" : ": " + in.error());
  return false;
}

bool write_program(StreamWriter& out, const std::string& camera_path, int fd, std::uint64_t size) {
  // The size on this line tells the reader how many bytes follow; false when the copy from fd,
  // starting at offset 0, fails.
  out.line({"program", field(camera_path), std::to_string(size)});
  return out.from_file(fd, 0, size);
}

void write_programs_end(StreamWriter& out) { out.line({"programs-end"}); }

void write_stdin(StreamWriter& out, const std::string& content) {
  out.line({"stdin", std::to_string(content.size())});
  out.bytes(content.data(), content.size());
}
