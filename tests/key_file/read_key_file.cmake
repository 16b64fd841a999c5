# cmake -DREADER=<read-key-file> -DFILE=<key file> -P read_key_file.cmake: reads a key file as the build
# does, checked as configure checks it and read as the table generator reads it. It prints only the
# SHA-256 of "<key hex> <iv hex>", so that a test can tell what was read without seeing it.
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/KeyFile.cmake")
installer_check_key_file("${READER}" "${FILE}")
installer_read_key_file("${READER}" "${FILE}" key iv)
string(SHA256 digest "${key} ${iv}")
message("${digest}")
