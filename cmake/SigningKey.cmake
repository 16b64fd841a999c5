# The signing keys' public halves, a build input: one or more Ed25519 public keys in PEM, one block
# after another, as `openssl pkey -pubout` writes each. Such a key is always the same 12 bytes of
# ASN.1 followed by the 32 bytes of the key, 60 characters of base64 that begin with MCowBQYDK2VwAyEA.
# A package signed with the private half of any of them is taken (two keys: a rotation without a flag
# day). The public keys are no secret: they may be shown and compiled in.

# Reads FILE and sets OUT to the list of the base64 texts of its public keys. Stops configure, naming
# the file and the fault, on anything else, a private key above all.
function(installer_read_signing_keys file out)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "INSTALLER_SIGNING_KEY ${file}: no such file (Ed25519 public keys in PEM, as "
                        "'openssl pkey -pubout' or 'camfw keygen --signing' writes them)")
  endif()
  file(READ "${file}" text)
  string(REPLACE "\r" "" text "${text}")
  if(text MATCHES "PRIVATE KEY")
    message(FATAL_ERROR "INSTALLER_SIGNING_KEY ${file}: this is a private key; the build takes the public "
                        "half (the .pub file beside it). Keep the private key off build machines.")
  endif()
  string(REGEX MATCHALL "-----BEGIN [A-Z ]+-----\n[A-Za-z0-9+/=\n]*-----END [A-Z ]+-----" blocks "${text}")
  string(REGEX REPLACE "-----BEGIN [A-Z ]+-----\n[A-Za-z0-9+/=\n]*-----END [A-Z ]+-----" "" rest "${text}")
  string(STRIP "${rest}" rest)
  if(NOT blocks OR NOT rest STREQUAL "")
    message(FATAL_ERROR "INSTALLER_SIGNING_KEY ${file}: not PEM public keys and nothing else "
                        "(BEGIN PUBLIC KEY ... END PUBLIC KEY, one block after another)")
  endif()
  set(bodies "")
  set(number 0)
  foreach(block IN LISTS blocks)
    math(EXPR number "${number} + 1")
    string(REGEX REPLACE "-----[A-Z ]+-----" "" body "${block}")
    string(REPLACE "\n" "" body "${body}")
    string(LENGTH "${body}" length)
    # The installer reads exactly the text base64 writes for the key (signing_key_from_base64): one
    # '=' at the end, and the last character before it one whose two low bits are zero (no bits past
    # the key's last byte). Anything else would not be the key meant, and is refused here.
    if(NOT block MATCHES "^-----BEGIN PUBLIC KEY-----" OR NOT length EQUAL 60 OR
       NOT body MATCHES "^MCowBQYDK2VwAyEA[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
      message(FATAL_ERROR "INSTALLER_SIGNING_KEY ${file}: key ${number} is not an Ed25519 public key")
    endif()
    if(body IN_LIST bodies)
      message(FATAL_ERROR "INSTALLER_SIGNING_KEY ${file}: key ${number} is there twice")
    endif()
    list(APPEND bodies "${body}")
  endforeach()
  set(${out} "${bodies}" PARENT_SCOPE)
endfunction()

# A key's short fingerprint, as camfw names it: the first 16 hex digits of the SHA-256 of its base64 text.
function(installer_signing_key_fingerprint body out)
  string(SHA256 digest "${body}")
  string(SUBSTRING "${digest}" 0 16 digest)
  set(${out} "${digest}" PARENT_SCOPE)
endfunction()

# Stops configure on a product name the camera could not hold: 1 to 64 of letters, digits and . _ + -.
function(installer_check_product product)
  string(LENGTH "${product}" length)
  if(NOT product MATCHES "^[A-Za-z0-9._+-]+$" OR length GREATER 64)
    message(FATAL_ERROR "INSTALLER_PRODUCT '${product}': a product name is 1 to 64 letters, digits, '.', '_', "
                        "'+' or '-'")
  endif()
endfunction()

# Stops configure on a release file that is not an absolute path on the camera.
function(installer_check_release_file path)
  if(NOT path MATCHES "^/" OR path MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "INSTALLER_RELEASE_FILE '${path}': an absolute path on the camera, such as "
                        "/etc/firmware-release-floor")
  endif()
endfunction()

# Writes OUTPUT, the C++ source of package_signature_check(), for the keys in FILE, the product and the
# release file (either may be empty).
function(installer_write_signing_key_source file product release_file output)
  installer_read_signing_keys("${file}" bodies)
  set(keys "")
  foreach(body IN LISTS bodies)
    string(APPEND keys "\"${body}\", ")
  endforeach()
  file(WRITE "${output}.new"
"// Generated from ${file} by cmake/SigningKey.cmake.
#include \"installer/signature_check.h\"
#include \"installer/signing_key.h\"

namespace {
bool as_signed() {
  static const SigningPolicy policy = signing_policy({${keys}}, \"${product}\", \"${release_file}\");
  return package_as_signed(policy);
}
}  // namespace

SignatureCheck package_signature_check() { return as_signed; }
")
  file(COPY_FILE "${output}.new" "${output}" ONLY_IF_DIFFERENT)
  file(REMOVE "${output}.new")
endfunction()
