# Run at install time: writes the desktop entry ENTRY_NAME from ENTRY_TEMPLATE
# into DATADIR/applications, naming the executable in BINDIR by its full path.
# BINDIR and DATADIR are taken relative to the install prefix unless absolute.
foreach(dir BINDIR DATADIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
set(binary "${BINDIR}/zorla-desktop")

# Exec holds the path as one quoted argument, whatever it contains: inside the
# quotes ", `, $ and \ take a backslash; then, as in every string value, each
# backslash is doubled; a literal % is written %%.
set(exec "${binary}")
string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${exec}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(ZORLA_EXEC "\"${exec}\"")
# TryExec is a plain string value.
string(REPLACE "\\" "\\\\" ZORLA_TRY_EXEC "${binary}")

set(entry "$ENV{DESTDIR}${DATADIR}/applications/${ENTRY_NAME}")
message(STATUS "Installing: ${entry}")
configure_file("${ENTRY_TEMPLATE}" "${entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")
