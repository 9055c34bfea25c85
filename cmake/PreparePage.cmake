# Turns the page into UTF-8 with CRLF line ends and compresses it with brotli.
# -DIN=<page> -DOUT=<compressed file> -DBROTLI=<brotli executable>
file(READ "${IN}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
get_filename_component(name "${OUT}" NAME_WE)
set(crlf "${OUT}.crlf")
file(WRITE "${crlf}" "${text}")
execute_process(COMMAND "${BROTLI}" --force --quality=11 --output=${OUT} "${crlf}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "brotli failed on ${IN}")
endif()
