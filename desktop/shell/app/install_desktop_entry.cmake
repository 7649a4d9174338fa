# Run by `cmake --install`: writes the desktop entry for the installed program and links the
# program into <prefix>/bin. Given ZELK_DESKTOP_TEMPLATE, ZELK_DESKTOP_NAME and ZELK_PROGRAM
# (the program's path under the prefix).

set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(program "${CMAKE_INSTALL_PREFIX}/${ZELK_PROGRAM}")

# The Exec key's quoting: an argument with a reserved character goes in double quotes, inside
# which ", `, $ and \ take a backslash; then the value's own escapes double every backslash, and
# a literal % is written %%.
set(ZELK_EXEC "${program}")
if(program MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" ZELK_EXEC "${ZELK_EXEC}")
  string(REPLACE "\"" "\\\"" ZELK_EXEC "${ZELK_EXEC}")
  string(REPLACE "`" "\\`" ZELK_EXEC "${ZELK_EXEC}")
  string(REPLACE "$" "\\$" ZELK_EXEC "${ZELK_EXEC}")
  set(ZELK_EXEC "\"${ZELK_EXEC}\"")
  string(REPLACE "\\" "\\\\" ZELK_EXEC "${ZELK_EXEC}")
endif()
string(REPLACE "%" "%%" ZELK_EXEC "${ZELK_EXEC}")

set(entry "${root}/share/applications/${ZELK_DESKTOP_NAME}.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${ZELK_DESKTOP_TEMPLATE}" "${entry}" @ONLY)

set(link "${root}/bin/${ZELK_DESKTOP_NAME}")
message(STATUS "Installing: ${link}")
file(MAKE_DIRECTORY "${root}/bin")
file(REMOVE "${link}")
file(RELATIVE_PATH target "${CMAKE_INSTALL_PREFIX}/bin" "${program}")
file(CREATE_LINK "${target}" "${link}" SYMBOLIC)
