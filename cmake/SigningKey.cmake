# The signing key's public half, a build input: an Ed25519 public key in PEM, as
# `openssl pkey -pubout` writes it. Such a key is always the same 12 bytes of ASN.1 followed by the
# 32 bytes of the key, 60 characters of base64 that begin with MCowBQYDK2VwAyEA.

# Reads FILE and sets OUT to the base64 text of its one public key. Stops configure, naming the file
# and the fault, on anything else. The public key is no secret: it may be shown and compiled in.
function(installer_read_signing_key file out)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "INSTALLER_SIGNING_KEY ${file}: no such file (an Ed25519 public key in PEM, as "
                        "'openssl pkey -pubout' or 'camfw keygen --signing' writes it)")
  endif()
  file(READ "${file}" text)
  string(REPLACE "\r" "" text "${text}")
  if(text MATCHES "PRIVATE KEY")
    message(FATAL_ERROR "INSTALLER_SIGNING_KEY ${file}: this is a private key; the build takes the public "
                        "half (the .pub file beside it). Keep the private key off build machines.")
  endif()
  string(REGEX MATCHALL "-----BEGIN PUBLIC KEY-----\n[A-Za-z0-9+/=\n]*-----END PUBLIC KEY-----" blocks "${text}")
  list(LENGTH blocks count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "INSTALLER_SIGNING_KEY ${file}: not one PEM public key (BEGIN PUBLIC KEY ... END PUBLIC KEY)")
  endif()
  string(REGEX REPLACE "-----[A-Z ]+-----" "" body "${blocks}")
  string(REPLACE "\n" "" body "${body}")
  string(LENGTH "${body}" length)
  if(NOT length EQUAL 60 OR NOT body MATCHES "^MCowBQYDK2VwAyEA")
    message(FATAL_ERROR "INSTALLER_SIGNING_KEY ${file}: not an Ed25519 public key")
  endif()
  set(${out} "${body}" PARENT_SCOPE)
endfunction()

# Writes OUTPUT, the C++ source of package_signature_check(), for the key in FILE.
function(installer_write_signing_key_source file output)
  installer_read_signing_key("${file}" body)
  file(WRITE "${output}.new"
"// Generated from ${file} by cmake/SigningKey.cmake.
#include \"installer/signature_check.h\"
#include \"installer/signing_key.h\"

namespace {
bool as_signed() { return package_as_signed(\"${body}\"); }
}  // namespace

SignatureCheck package_signature_check() { return as_signed; }
")
  file(COPY_FILE "${output}.new" "${output}" ONLY_IF_DIFFERENT)
  file(REMOVE "${output}.new")
endfunction()
