# The build reads installer key files with read-key-file (keyfile/), the reader that camfw links and
# the shell scripts run, so that every reader takes the same files and refuses the others with the
# same message. Configure builds it for the machine that runs the build, also for the camera builds,
# and runs it: installer_check_key_file stops configure with its message on a file it refuses, and
# installer_read_key_file hands the key and IV to the table generator. Neither ever prints the key.

# Builds read-key-file with this machine's compiler in BINARY_DIR/host and sets `out` to the program.
# A change to the reader's sources configures again, and so builds it again.
function(installer_build_key_file_reader out)
  set(source "${PROJECT_SOURCE_DIR}/keyfile")
  set(build "${PROJECT_BINARY_DIR}/host")
  # The build's compiler where it makes programs for this machine, else this machine's own.
  if(CMAKE_CROSSCOMPILING)
    find_program(INSTALLER_HOST_CXX NAMES c++ g++ clang++ NO_CMAKE_FIND_ROOT_PATH
                 DOC "The compiler of the programs the build runs on this machine (the key-file reader)")
    set(compiler "${INSTALLER_HOST_CXX}")
  else()
    set(compiler "${CMAKE_CXX_COMPILER}")
  endif()
  # Nothing of the target's: no toolchain file, flags or libraries (CMake sets CXX to the target's
  # compiler once it has found it).
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env --unset=CMAKE_TOOLCHAIN_FILE --unset=CXX --unset=CXXFLAGS --unset=LDFLAGS
            --unset=PKG_CONFIG_LIBDIR
            "${CMAKE_COMMAND}" -S "${source}" -B "${build}" -G "${CMAKE_GENERATOR}" -DCMAKE_BUILD_TYPE=Release
            "-DCMAKE_CXX_COMPILER=${compiler}"
    RESULT_VARIABLE failed OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT failed)
    execute_process(COMMAND "${CMAKE_COMMAND}" --build "${build}"
                    RESULT_VARIABLE failed OUTPUT_VARIABLE log ERROR_VARIABLE log)
  endif()
  if(failed)
    message(FATAL_ERROR "The key-file reader (keyfile/) could not be built for this machine in ${build}:\n${log}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${source}/CMakeLists.txt" "${source}/key_file.cc" "${source}/key_file.h" "${source}/read_key_file_main.cc"
    "${PROJECT_SOURCE_DIR}/decrypt/fd.h" "${PROJECT_SOURCE_DIR}/base/formatted.h" "${PROJECT_SOURCE_DIR}/base/hex.h"
    "${PROJECT_SOURCE_DIR}/base/io.h")
  set(${out} "${build}/read-key-file" PARENT_SCOPE)
endfunction()

# Runs the reader on `file`; stops with its message when it refuses the file. `values` receives what
# it wrote on standard output.
function(_installer_run_key_file_reader reader file values)
  execute_process(COMMAND "${reader}" ${ARGN} "${file}"
                  RESULT_VARIABLE failed OUTPUT_VARIABLE written ERROR_VARIABLE said)
  if(failed)
    string(STRIP "${said}" said)
    if(said STREQUAL "")
      set(said "The key-file reader ${reader} did not read ${file}: ${failed}")
    endif()
    message(FATAL_ERROR "${said}")
  endif()
  set(${values} "${written}" PARENT_SCOPE)
endfunction()

# Stops configure when `file` is not a key file the build takes; learns nothing of the key.
function(installer_check_key_file reader file)
  _installer_run_key_file_reader("${reader}" "${file}" written)
endfunction()

# Sets `out_key` and `out_iv` to the key and IV of `file` as lower-case hex, for the table generator.
function(installer_read_key_file reader file out_key out_iv)
  _installer_run_key_file_reader("${reader}" "${file}" written --hex)
  if(NOT written MATCHES "^([0-9a-f]+) ([0-9a-f]+)\n$")
    message(FATAL_ERROR "The key-file reader ${reader} gave no key and IV for ${file}")
  endif()
  set(${out_key} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  set(${out_iv} "${CMAKE_MATCH_2}" PARENT_SCOPE)
endfunction()
