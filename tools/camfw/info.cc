// camfw info: what a package holds, as the camera's installer would treat it.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "camera/package.h"
#include "decrypt/format.h"
#include "decrypt/sha256.h"
#include "tools/camfw/camera_view.h"
#include "tools/camfw/input.h"
#include "tools/camfw/json.h"
#include "tools/camfw/messages.h"
#include "tools/camfw/signing.h"
#include "tools/camfw/survey.h"

namespace {

// Whether the flash image carries a trailer: with a key, the rule under which it decrypts tells;
// without one, or when it decrypts under neither, whether its length leaves 8 bytes after whole blocks.
bool carries_trailer(const std::string& path, const PackageEntry& entry, bool keyed) {
  if (keyed && file_decrypts(path, true)) return true;
  if (keyed && file_decrypts(path, false)) return false;
  return entry.size % CIPHER_BLOCK_SIZE == FLASH_TRAILER_SIZE;
}

// The trailer's 8 bytes as 16 hex digits (the value the team sealed with); empty when unreadable.
std::string trailer_hex(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char bytes[FLASH_TRAILER_SIZE];
  if (!in.seekg(-static_cast<std::streamoff>(FLASH_TRAILER_SIZE), std::ios::end) || !in.read(bytes, sizeof bytes)) {
    return "";
  }
  return hex_text(reinterpret_cast<const unsigned char*>(bytes), sizeof bytes);
}

}  // namespace

int info_command(const InfoOptions& options) {
  bool keyed = !options.key_file.empty();
  if (keyed && load_package_key("info", options.key_file) != 0) return EXIT_USAGE;
  std::string dir = without_trailing_slash(options.dir);
  struct stat status;
  if (stat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return fail("info", dir + ": not a folder", EXIT_USAGE);
  }
  SigningPolicy policy;
  if (policy_from_options("info", options.signing_keys, "", "", policy) != 0) return EXIT_USAGE;
  bool trailer_rule = options.camera == Camera::without_sealcheck;
  nlohmann::json files = nlohmann::json::array();
  int failing = 0, encrypted = 0;
  std::vector<Problem> not_decrypting;  // for the hint that a wrong key gets, as verify gives it
  for (const PackageEntry& entry : survey_package(dir)) {
    nlohmann::json file = {{"path", entry.path}, {"kind", name_of(entry.kind)}};
    std::string line = entry.path + ": " + name_of(entry.kind);
    if (entry.kind == PackageEntry::Kind::link) {
      file["target"] = entry.link_target;
      line += " to " + entry.link_target;
    } else if (entry.kind != PackageEntry::Kind::special) {
      file["size"] = entry.size;
      line += ", " + std::to_string(entry.size) + " bytes";
    }
    if (entry.kind == PackageEntry::Kind::flash_image) {
      bool trailer = carries_trailer(dir + "/" + entry.path, entry, keyed);
      file["trailer"] = trailer;
      std::string value = trailer ? trailer_hex(dir + "/" + entry.path) : "";
      if (!value.empty()) file["trailer_hex"] = value;
      line += trailer ? ", with an 8-byte trailer" + (value.empty() ? "" : " " + value) : ", no trailer";
    }
    if (keyed && (entry.kind == PackageEntry::Kind::encrypted || entry.kind == PackageEntry::Kind::flash_image)) {
      bool trailer = entry.kind == PackageEntry::Kind::flash_image && trailer_rule;
      bool decrypts = file_decrypts(dir + "/" + entry.path, trailer);
      file["decrypts"] = decrypts;
      line += decrypts ? ", decrypts" : ", does NOT decrypt";
      failing += decrypts ? 0 : 1;
      ++encrypted;
      if (!decrypts) not_decrypting.push_back({entry.path, KIND_WILL_NOT_DECRYPT, ""});
    }
    files.push_back(file);
    if (options.output == Output::text && verbosity() != Verbosity::quiet) printf("%s\n", printable(line).c_str());
  }
  std::vector<Problem> unsigned_parts;
  PackageClaims claims;
  bool claimed = read_claims(dir, claims);
  if (!options.signing_keys.empty()) {
    unsigned_parts = signature_problems(dir, policy, claims);
    if (options.output == Output::text) print_problems(unsigned_parts);
  }
  // What a signed package says of itself; without a key to check it, only what it says.
  if (claimed && options.output == Output::text && verbosity() != Verbosity::quiet) {
    printf("%s: signed %s%s\n", SIGNED_MANIFEST_NAME, claims_text(claims).c_str(),
           options.signing_keys.empty() ? " (not checked: no --signing-key)" : "");
  }
  std::vector<std::string> hints;
  if (std::string cause = common_cause(not_decrypting, encrypted, shown_name(options.key_file));
      keyed && !cause.empty()) {
    hints.push_back(cause);
  }
  if (options.output == Output::text) print_hints(hints);
  std::string verdict = dir + ": " + std::to_string(files.size()) + " entries";
  if (!options.signing_keys.empty()) {
    verdict += unsigned_parts.empty() ? ", as signed under " + shown_keys(options.signing_keys)
                                      : ", NOT as signed under " + shown_keys(options.signing_keys) + " (" +
                                            std::to_string(unsigned_parts.size()) +
                                            (unsigned_parts.size() == 1 ? " difference" : " differences") +
                                            where_named(options.output) + ")";
  }
  if (keyed) {
    verdict += failing == 0 ? ", every encrypted file decrypts under " + shown_name(options.key_file)
                            : ", " + std::to_string(failing) + (failing == 1 ? " does" : " do") +
                                  " not decrypt under " + shown_name(options.key_file);
  }
  if (options.output == Output::json) {
    nlohmann::json document = {{"schema_version", JSON_SCHEMA_VERSION},
                               {"command", "info"},
                               {"package", dir},
                               {"camera_has_sealcheck", !trailer_rule},
                               {"files", files},
                               {"hints", hints},
                               {"verdict", verdict}};
    if (keyed) document["decryption_checked"] = true;
    if (!options.signing_keys.empty()) {
      document["signature"] = {{"as_signed", unsigned_parts.empty()}, {"problems", to_json(unsigned_parts)}};
    }
    if (claimed) document["signed_for"] = claims_json(claims);
    printf("%s\n", document.dump(2).c_str());
  } else {
    printf("%s\n", verdict.c_str());
  }
  return failing == 0 && unsigned_parts.empty() ? EXIT_CLEAN : EXIT_PROBLEMS;
}
