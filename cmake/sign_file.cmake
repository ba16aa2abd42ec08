# Signs FILE in place with osslsigncode (OSSLSIGNCODE), by CERT and KEY, with the
# product's name and URL in the signature and the extra arguments ARGS (a list).
# osslsigncode writes a new file, which replaces FILE only once it is whole; when
# signing fails, FILE is removed, so that the next build links and signs again
# rather than taking an unsigned program for a finished one.
set(signed ${FILE}.signed)
file(REMOVE ${signed})
if(URL)
  list(PREPEND ARGS -i ${URL})
endif()
execute_process(
  COMMAND ${OSSLSIGNCODE} sign -certs ${CERT} -key "${KEY}" -h sha256 -n "Velkor Drivers" ${ARGS}
          -in ${FILE} -out ${signed}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0 OR NOT EXISTS ${signed})
  file(REMOVE ${FILE} ${signed})
  message(FATAL_ERROR "signing ${FILE} failed: ${out}")
endif()
file(RENAME ${signed} ${FILE})
