#pragma once

// The workstation installer that tools run (camfw try) carries no key of its own: the tool hands it
// the package key, and the signing key it should check, when it starts it. No camera build has this:
// a camera's installer takes its key from its own tables only, whatever its environment holds.

// The descriptor holding the package key as a key file holds it (the tool's own key file, read
// through the descriptor); the base64 texts of the Ed25519 public keys to check signatures with, one
// after another, separated by commas; the camera's product; and its release floor, a number.
inline constexpr const char* KEY_DESCRIPTOR_VARIABLE = "INSTALLER_KEY_FD";
inline constexpr const char* SIGNING_KEY_VARIABLE = "INSTALLER_SIGNING_KEY";
inline constexpr const char* PRODUCT_VARIABLE = "INSTALLER_PRODUCT";
inline constexpr const char* RELEASE_FLOOR_VARIABLE = "INSTALLER_RELEASE_FLOOR";

// Builds the key material from the descriptor KEY_DESCRIPTOR_VARIABLE names, and closes it, so that
// nothing the installer starts inherits it. 0, or -1 (nothing given, or no key in it) with both
// out-pointers null. Prints nothing.
[[nodiscard]] int key_material_from_tool(unsigned char** key_out, unsigned char** iv_out);
