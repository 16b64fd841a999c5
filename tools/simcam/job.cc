#include "tools/simcam/job.h"

#include <functional>
#include <map>

namespace {

constexpr const char* HEADER = "simcam-job 1";

using OptionReader = std::function<bool(Job&, const std::vector<std::string>&)>;

bool flag(bool& value, const std::vector<std::string>& f) { return f.size() == 2 && (value = true); }

const std::map<std::string, OptionReader>& option_readers() {
  static const std::map<std::string, OptionReader> readers = {
      {"sealcheck", [](Job& j, const auto& f) { return flag(j.sealcheck, f); }},
      {"arm-userland",
       [](Job& j, const auto& f) { return f.size() == 3 && unfield(f[2], j.emulator) && (j.arm_userland = true); }},
      {"host-libraries", [](Job& j, const auto& f) { return flag(j.host_libraries, f); }},
      {"break-shell", [](Job& j, const auto& f) { return flag(j.break_shell, f); }},
      {"ramdisk-room",
       [](Job& j, const auto& f) {
         return f.size() == 3 && number_field(f[2], j.ramdisk_room_kib) && (j.ramdisk_room_set = true);
       }},
      {"timeout", [](Job& j, const auto& f) { return f.size() == 3 && number_field(f[2], j.timeout_seconds); }},
      {"digests", [](Job& j, const auto& f) { return flag(j.digests, f); }},
      {"keep", [](Job& j, const auto& f) { return flag(j.keep, f); }},
      {"wrap-output", [](Job& j, const auto& f) { return flag(j.wrap_output, f); }},
      {"progress", [](Job& j, const auto& f) { return flag(j.progress, f); }},
      {"outside", [](Job& j, const auto& f) { return flag(j.outside, f); }},
      {"sizes",
       [](Job& j, const auto& f) {
         return f.size() == 4 && number_field(f[2], j.ramdisk_kib) && number_field(f[3], j.outside_kib);
       }},
      {"key-descriptor",
       [](Job& j, const auto& f) {
         std::uint64_t fd = 0;
         return f.size() == 3 && number_field(f[2], fd, 1 << 20) && (j.key_descriptor = static_cast<int>(fd), true);
       }},
  };
  return readers;
}

}  // namespace

void write_job(StreamWriter& out, const Job& job) {
  out.line({HEADER});
  auto option = [&](bool given, std::vector<std::string> fields) {
    if (!given) return;
    fields.insert(fields.begin(), "option");
    out.line(fields);
  };
  option(job.sealcheck, {"sealcheck"});
  option(job.arm_userland, {"arm-userland", field(job.emulator)});
  option(job.host_libraries, {"host-libraries"});
  option(job.break_shell, {"break-shell"});
  option(job.ramdisk_room_set, {"ramdisk-room", std::to_string(job.ramdisk_room_kib)});
  option(true, {"timeout", std::to_string(job.timeout_seconds)});
  option(job.digests, {"digests"});
  option(job.keep, {"keep"});
  option(job.wrap_output, {"wrap-output"});
  option(job.progress, {"progress"});
  option(job.outside, {"outside"});
  option(true, {"sizes", std::to_string(job.ramdisk_kib), std::to_string(job.outside_kib)});
  option(job.key_descriptor >= 0, {"key-descriptor", std::to_string(job.key_descriptor)});
  for (const auto& [name, value] : job.environment) out.line({"env", field(name), field(value)});
  for (const std::string& arg : job.command) out.line({"argv", field(arg)});
  out.line({"job-end"});
}

bool read_job(StreamReader& in, Job& job, std::string& error) {
  std::string line;
  if (!in.line(line) || line != HEADER) {
    error = "the stream into the camera does not begin with a job";
    return false;
  }
  while (in.line(line)) {
    std::vector<std::string> f = fields_of(line);
    if (f[0] == "job-end" && f.size() == 1) return !job.command.empty() || (error = "the job names no program", false);
    bool read = false;
    if (f[0] == "option" && f.size() >= 2) {
      auto reader = option_readers().find(f[1]);
      read = reader != option_readers().end() && reader->second(job, f);
    } else if (f[0] == "env" && f.size() == 3) {
      std::string name, value;
      read = unfield(f[1], name) && unfield(f[2], value);
      job.environment.emplace_back(name, value);
    } else if (f[0] == "argv" && f.size() == 2) {
      std::string arg;
      read = unfield(f[1], arg);
      job.command.push_back(arg);
    }
    if (!read) {
      error = "not a record of a job: \"" + line.substr(0, 80) + "\"";
      return false;
    }
  }
  error = "the job ends early" + (in.error().empty() ? "" : ": " + in.error());
  return false;
}

bool write_program(StreamWriter& out, const std::string& camera_path, int fd, std::uint64_t size) {
  out.line({"program", field(camera_path), std::to_string(size)});
  return out.from_file(fd, 0, size);
}

void write_programs_end(StreamWriter& out) { out.line({"programs-end"}); }

void write_stdin(StreamWriter& out, const std::string& content) {
  out.line({"stdin", std::to_string(content.size())});
  out.bytes(content.data(), content.size());
}
