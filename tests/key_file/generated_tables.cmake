# cmake -DREADER=<read-key-file> -DWORK=<folder> -P generated_tables.cmake: the table generator
# writes, for the test key files, exactly the code it has always written (same key file, same code:
# builds are reproducible), twice over. The code is known here only by its SHA-256.
set(expected
  "test.key=c623b33c1d84d00fa54d95d59f1cb0b627ccfda22dd6f96bced421e6e6807af7"
  "test-openssl-p.key=6983927efd0e5021d4dc39aaf6286358d7c1ad939d1e03e386bdb5edbbde2441")
set(generator "${CMAKE_CURRENT_LIST_DIR}/../../cmake/GenerateKeyTables.cmake")
foreach(pair IN LISTS expected)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 digest)
  foreach(round 1 2)
    set(output "${WORK}/${name}.${round}.cc")
    file(REMOVE "${output}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -DKEY_FILE=${CMAKE_CURRENT_LIST_DIR}/../fixtures/${name}
                            -DKEY_FILE_READER=${READER} -DOUTPUT=${output} -P "${generator}"
                    RESULT_VARIABLE failed ERROR_VARIABLE said)
    if(failed)
      message(FATAL_ERROR "The generator failed on ${name}: ${said}")
    endif()
    file(SHA256 "${output}" written)
    if(NOT written STREQUAL digest)
      message(FATAL_ERROR "The generator wrote other code for ${name} (round ${round}) than it always has")
    endif()
    file(REMOVE "${output}")
  endforeach()
endforeach()
message("The generator wrote the same code as always for every test key file.")
