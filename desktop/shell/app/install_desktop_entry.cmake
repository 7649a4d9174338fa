# Run by `cmake --install` before the desktop entry is installed: writes the entry for the program
# under the prefix of this install to ZELK_DESKTOP_ENTRY. Given ZELK_DESKTOP_TEMPLATE,
# ZELK_DESKTOP_NAME and ZELK_PROGRAM (the program's path under the prefix).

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

configure_file("${ZELK_DESKTOP_TEMPLATE}" "${ZELK_DESKTOP_ENTRY}" @ONLY)
