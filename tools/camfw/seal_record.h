#pragma once

#include <string>

#include "keyfile/key_file.h"
#include "tools/camfw/camfw.h"

// What seal records with a package, so that the commands after it need not be told again: which
// camera the package is for (the flash image's trailer, or none for a camera with the verification
// tool) and a check value of the key it was sealed under. Both manifests carry it in comment lines,
// which sha256sum -c passes over without a word:
//
//   # camfw: for cameras without /usr/bin/sealcheck: flash.bin carries the trailer 5145564d31303030
//   # camfw: key check 9f86d081884c7d65 (HMAC-SHA256 under the key and IV; reveals nothing of them)
//
// The record lies beside the package, where whoever changes the package can change it too: it
// decides defaults and hints, never whether a check passes.

// The record's comment lines, for the top of a manifest.
std::string record_lines(Camera camera, const std::string& trailer_hex, const std::string& key_check);

// The record in a manifest's text; false when it holds none (a manifest of an older camfw, say).
bool parse_record(const std::string& text, SealRecord& record);

// The key check value of a key and IV: the first 8 bytes of HMAC-SHA256 of a fixed text under them,
// as 16 hex digits. Two keys have the same value by chance once in 2^64; the value tells nothing of
// the key. Empty when the library fails.
std::string key_check_value(const PackageKey& key);

// Decides which camera the package DIR is for: the command line's --trailer HEX or --sealcheck,
// else what seal recorded (in the manifest, else in the sealed manifest beside it; without
// --manifest, in the manifests seal wrote beside DIR), else a camera without the tool, as for a
// package sealed before records were kept. An option that contradicts the record is warned of, and
// holds. 0, or -1 after a message when a manifest there cannot be read.
int settle_camera(const char* command, const CameraGiven& given, const std::string& dir, const std::string& manifest,
                  Camera& camera, SealRecord& record);

// Where the camera came from, for --json: "option", "record" or "assumed".
const char* camera_source(const CameraGiven& given, const SealRecord& record);

// What the record says of the key file `key_file` (loaded) when `failed` of the package's files do not
// decrypt under it: that it is not the key the package was sealed under, or that it is and the files
// changed. `counted`, the hint from counting failures alone, when nothing is recorded.
std::string key_hint(const SealRecord& record, const std::string& key_file, int failed, const std::string& counted);

// The camera a verdict holds for and where that came from, for the end of the verdict: "cameras with
// /usr/bin/sealcheck, as --sealcheck says", "cameras without /usr/bin/sealcheck (trailer HEX), as
// DIR.sha256 records", or that no record said and a camera without the tool was assumed.
std::string camera_judged(Camera camera, const CameraGiven& given, const SealRecord& record);

// "matches" or "differs" for --json; empty when nothing is recorded or no key was given.
std::string key_check_result(const SealRecord& record);
