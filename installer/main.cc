/*
 * Runs the installation with the build's signature check and key tables.
 */
#include "decrypt/key_material.h"
#include "installer/sequence.h"
#include "installer/signing_key.h"

int main(int argc, char** argv) { return run_installation(argc, argv, package_signature_check(), build_key_material); }
