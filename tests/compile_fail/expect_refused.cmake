# Compiles SOURCE (-fsyntax-only, warnings as errors) and passes only when the compiler refuses
# every line marked "// dropped" for ignoring a result, and nothing else.
#   cmake -DCOMPILER=... -DSOURCE=... "-DINCLUDES=dir;dir" -P expect_refused.cmake
file(STRINGS "${SOURCE}" marked REGEX "// dropped$")
list(LENGTH marked expected)
set(flags -std=c++23 -fsyntax-only -Wall -Wextra -Werror)
foreach(dir ${INCLUDES})
  list(APPEND flags "-I${dir}")
endforeach()
execute_process(COMMAND "${COMPILER}" ${flags} "${SOURCE}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REGEX MATCHALL "error: ignoring return value" refused "${output}")
string(REGEX MATCHALL "error: " errors "${output}")
list(LENGTH refused refused_count)
list(LENGTH errors error_count)
if(result EQUAL 0 OR NOT refused_count EQUAL expected OR NOT error_count EQUAL expected)
  message(FATAL_ERROR "expected ${expected} refused dropped results and no other error; got "
                      "${refused_count} of ${error_count} errors:\n${output}")
endif()
message(STATUS "all ${expected} dropped results refused")
