# Fails when PROGRAM holds the code that writes the build's key tables or the key material built from
# them. Such a program takes its key from a key file at run time and has no use for either.
# Run as: cmake -DNM=<nm> -DPROGRAM=<file> [-DPOINTERS=ON] -P no_key_tables.cmake; with POINTERS, the
# process-wide key pointers of the installation sequence may not stand in it either.
execute_process(COMMAND "${NM}" --defined-only "${PROGRAM}" OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} cannot read the symbols of ${PROGRAM}")
endif()
# A stripped program would pass for the wrong reason: the decryption it does call must show.
if(NOT symbols MATCHES "decrypt_file_within")
  message(FATAL_ERROR "${PROGRAM} shows no symbol of the decryption it links; cannot tell what it holds")
endif()
set(names write_position_tables key_material_from_tables build_key_material)
if(POINTERS)
  list(APPEND names aes_key aes_iv)
endif()
foreach(name IN LISTS names)
  if(symbols MATCHES "[ \t]${name}[ \t\n(]|_Z[0-9]+${name}")
    message(FATAL_ERROR "${PROGRAM} holds ${name}: it links the build's key material")
  endif()
endforeach()
message(STATUS "${PROGRAM} holds no key-table code")
