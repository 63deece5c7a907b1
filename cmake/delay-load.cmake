# Windows: the imported DLLs that aren't known DLLs (IPHLPAPI, MSWSOCK,
# WINHTTP, bcrypt) are loaded when first called, through LoadLibrary, so the
# search the program sets as it starts (System32 only) applies to them.
# Linked the usual way, Windows would look for them beside the program
# first, and a DLL dropped beside a downloaded copy would run with the
# administrator's rights. (This ld has no --dependent-load-flag.)
#
# Each delay-import library is made once at configure time from mingw-w64's
# own import library: every function it lists, for the DLL it names.
find_program(KELVARN_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)
set(delay_loaded_dlls IPHLPAPI.DLL=iphlpapi MSWSOCK.dll=mswsock WINHTTP.dll=winhttp bcrypt.dll=bcrypt)
set(delay_load_folder ${CMAKE_BINARY_DIR}/delay-load)
file(MAKE_DIRECTORY ${delay_load_folder})
set(KELVARN_DELAY_LOADED_LIBRARIES "")
foreach(pair ${delay_loaded_dlls})
  string(REPLACE "=" ";" pair ${pair})
  list(GET pair 0 dll)
  list(GET pair 1 name)
  find_library(import_${name} NAMES lib${name}.a REQUIRED)
  set(delay_library ${delay_load_folder}/lib${name}_delay.a)
  if(NOT EXISTS ${delay_library})
    execute_process(COMMAND ${CMAKE_NM} -g --defined-only ${import_${name}}
      OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
    # Functions have a thunk of their own ("T Name"); data can't be loaded late.
    string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z_][A-Za-z0-9_@]*" functions "${symbols}")
    set(definition "LIBRARY ${dll}\nEXPORTS\n")
    foreach(f ${functions})
      string(REGEX REPLACE "^[0-9a-f]+ T " "" f "${f}")
      string(APPEND definition "${f}\n")
    endforeach()
    file(WRITE ${delay_load_folder}/${name}.def "${definition}")
    execute_process(COMMAND ${KELVARN_DLLTOOL} --input-def ${delay_load_folder}/${name}.def
      --dllname ${dll} --output-delaylib ${delay_library} COMMAND_ERROR_IS_FATAL ANY)
  endif()
  list(APPEND KELVARN_DELAY_LOADED_LIBRARIES ${delay_library})
endforeach()
