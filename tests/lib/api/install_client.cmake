# Installs the build tree into PREFIX and builds installed_client.c against the installed header,
# library and pkg-config file alone.
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "install failed")
endif()
file(GLOB_RECURSE pc_files ${PREFIX}/*/kz9.pc)
list(LENGTH pc_files count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one installed kz9.pc, found: ${pc_files}")
endif()
get_filename_component(pc_dir ${pc_files} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND pkg-config --cflags --libs kz9 OUTPUT_VARIABLE flags
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "pkg-config does not know kz9")
endif()
execute_process(COMMAND pkg-config --variable=libdir kz9 OUTPUT_VARIABLE libdir
                OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND ${CC} -std=c99 -pedantic -Wall -Wextra -Werror ${SOURCE} -o ${OUTPUT}
                        ${flags} -Wl,-rpath,${libdir}
                RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "the client does not build against the installed tree")
endif()
