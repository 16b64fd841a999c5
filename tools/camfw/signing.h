#pragma once

#include <string>
#include <vector>

#include "camera/signed_package.h"
#include "tools/camfw/problems.h"

// Signed packages on the workstation: a team's Ed25519 key pair, the manifest seal signs, and the
// same check of a package against its signature that the camera makes.

// Reads an Ed25519 public key (PEM) into its raw bytes. 0, or -1 after a message on standard error.
int load_signing_public_key(const char* command, const std::string& path, unsigned char (&raw)[SIGNING_KEY_SIZE]);

// Whether `path` holds an Ed25519 private key. 0, or -1 after a message.
int check_signing_private_key(const char* command, const std::string& path);

// Writes a fresh key pair: the private key at `path` (PEM, mode 0600, never over an existing file) and
// its public half at `path`.pub. 0, or -1 after a message.
int write_signing_key_pair(const std::string& path);

// Lists, hashes and signs the sealed package in `dir` with the private key at `private_key`: writes its
// manifest and signature into `dir`. 0, or -1 after a message.
int sign_package(const std::string& dir, const std::string& private_key);

// Each way the package `dir` differs from what its signature covers; none when it is as signed.
std::vector<Problem> signature_problems(const std::string& dir, const unsigned char (&raw)[SIGNING_KEY_SIZE]);
