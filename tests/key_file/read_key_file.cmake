# cmake -DFILE=<key file> -P read_key_file.cmake: reads a key file as configure does (and says nothing
# of its content).
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/KeyFile.cmake")
installer_read_key_file("${FILE}" key iv)
