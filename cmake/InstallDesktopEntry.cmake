# Run at install time: writes the desktop entry ENTRY_NAME from ENTRY_TEMPLATE
# into DATADIR/applications, naming the executable in BINDIR by its full path.
# BINDIR and DATADIR are taken relative to the install prefix unless absolute.
foreach(dir BINDIR DATADIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
set(ZORLA_INSTALLED_BINARY "${BINDIR}/zorla-desktop")
set(entry "$ENV{DESTDIR}${DATADIR}/applications/${ENTRY_NAME}")
message(STATUS "Installing: ${entry}")
configure_file("${ENTRY_TEMPLATE}" "${entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")
