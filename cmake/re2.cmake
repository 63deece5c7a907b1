# RE2 for the Windows build, from Debian's own source package of re2, the
# version whose libre2 the Linux build links; scripts/install-deps unpacks it
# with Debian's patches. Built as Debian builds it: the source's library
# files, with the Unicode and Perl class tables made anew from this machine's
# unicode-data (REBUILD_TABLES in Debian's rules).
set(RE2_SOURCE_DIR ${CMAKE_SOURCE_DIR}/build/re2-source/re2 CACHE PATH
  "Debian's re2 source, unpacked with its patches")
if(NOT EXISTS ${RE2_SOURCE_DIR}/re2/re2.h)
  message(FATAL_ERROR "RE2's source is missing from ${RE2_SOURCE_DIR} (run scripts/install-deps)")
endif()

# Debian's interpreter, which has the six module the table scripts import
# (another python3 earlier on PATH may lack it).
find_program(RE2_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(RE2_PERL perl REQUIRED)

set(re2_tables ${CMAKE_BINARY_DIR}/re2-tables)
file(MAKE_DIRECTORY ${re2_tables})
set(re2_generated)
foreach(table casefold groups)
  set(script ${RE2_SOURCE_DIR}/re2/make_unicode_${table}.py)
  add_custom_command(OUTPUT ${re2_tables}/unicode_${table}.cc
    COMMAND ${RE2_PYTHON3} ${script} > ${re2_tables}/unicode_${table}.cc
    DEPENDS ${script} ${RE2_SOURCE_DIR}/re2/unicode.py
      /usr/share/unicode/UnicodeData.txt /usr/share/unicode/CaseFolding.txt
      /usr/share/unicode/Scripts.txt
    COMMENT "Generating RE2's Unicode ${table} table" VERBATIM)
  list(APPEND re2_generated ${re2_tables}/unicode_${table}.cc)
endforeach()
add_custom_command(OUTPUT ${re2_tables}/perl_groups.cc
  COMMAND ${RE2_PERL} ${RE2_SOURCE_DIR}/re2/make_perl_groups.pl > ${re2_tables}/perl_groups.cc
  DEPENDS ${RE2_SOURCE_DIR}/re2/make_perl_groups.pl
  COMMENT "Generating RE2's Perl class table" VERBATIM)
list(APPEND re2_generated ${re2_tables}/perl_groups.cc)

# The library's files, as the source's own Makefile lists them.
set(re2_sources bitstate compile dfa filtered_re2 mimics_pcre nfa onepass parse
  prefilter prefilter_tree prog re2 regexp set simplify stringpiece tostring)
list(TRANSFORM re2_sources PREPEND ${RE2_SOURCE_DIR}/re2/)
list(TRANSFORM re2_sources APPEND .cc)
add_library(re2 STATIC ${re2_sources} ${re2_generated}
  ${RE2_SOURCE_DIR}/util/rune.cc ${RE2_SOURCE_DIR}/util/strutil.cc)
# The C++ standard of Debian's build; the headers serve later ones as well.
set_target_properties(re2 PROPERTIES CXX_STANDARD 11 CXX_EXTENSIONS OFF)
target_compile_definitions(re2 PRIVATE UNICODE _UNICODE STRICT NOMINMAX)
target_compile_options(re2 PRIVATE -Wno-unused-parameter)
# Included as <re2/re2.h>, as from Debian's libre2-dev.
target_include_directories(re2 SYSTEM PUBLIC ${RE2_SOURCE_DIR})
