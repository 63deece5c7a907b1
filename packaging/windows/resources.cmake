# KelvarnScales.exe's resources, made from the project's version: the
# application manifest and the version information, compiled by windres
# (CMAKE_RC_COMPILER of the toolchain file) and linked into the program.
# A release build is stripped: no symbols or debug sections in what ships.
#
# The manifest (its text ships as it is, so it carries no comments):
# - asInvoker: the program starts with the caller's rights and asks for
#   administrator rights itself, only for the commands that change the
#   machine, so a double click meets no prompt it didn't need;
# - supportedOS {8e0f7a12-...}: Windows 10 and 11 (one identifier for both),
#   so Windows gives the program its own behaviour, not a compatibility one;
# - longPathAware: paths past 260 characters work where the machine allows
#   long paths;
# - no activeCodePage: the Windows code calls the wide functions (UNICODE)
#   and converts at its edges, so the process keeps the system's code page
#   and what still reads ANSI text (tools it runs, their output) sees what it
#   expects.
set(KELVARN_FILE_DESCRIPTION "Kelvarn Scales weighbridge agent")
set(KELVARN_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(KELVARN_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")

set(packaging_out ${CMAKE_BINARY_DIR}/packaging)
set(KELVARN_MANIFEST ${packaging_out}/KelvarnScales.manifest)
configure_file(${CMAKE_CURRENT_LIST_DIR}/KelvarnScales.manifest ${KELVARN_MANIFEST} @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/KelvarnScales.rc.in ${packaging_out}/KelvarnScales.rc @ONLY)
set_source_files_properties(${packaging_out}/KelvarnScales.rc PROPERTIES
  OBJECT_DEPENDS ${KELVARN_MANIFEST})
target_sources(KelvarnScales PRIVATE ${packaging_out}/KelvarnScales.rc)
target_link_options(KelvarnScales PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
