# Compiles one translation unit made of a single #include with the include
# directories a layer's own sources get, and checks the outcome:
#   EXPECT=found    the header must compile
#   EXPECT=missing  the compile must fail because the header cannot be found
#   EXPECT=no_json  the header must compile without pulling in nlohmann/json.hpp
# Run as: cmake -DCOMPILER=... -DINCLUDE_DIRS=a|b|c -DHEADER=x/y.h -DEXPECT=... -DWORK_DIR=... -P include_probe.cmake
foreach(var COMPILER INCLUDE_DIRS HEADER EXPECT WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "include_probe: ${var} is not set")
  endif()
endforeach()

string(REPLACE "|" ";" dirs "${INCLUDE_DIRS}")
set(flags -std=c++20 -fsyntax-only -DBOOST_BEAST_USE_STD_STRING_VIEW)
foreach(dir IN LISTS dirs)
  if(dir)
    list(APPEND flags "-I${dir}")
  endif()
endforeach()
if(EXPECT STREQUAL "no_json")
  list(APPEND flags -H)  # lists every header opened, on stderr
endif()

string(MAKE_C_IDENTIFIER "${HEADER}" probe_name)
set(probe "${WORK_DIR}/${probe_name}.cc")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(WRITE "${probe}" "#include \"${HEADER}\"\n")
execute_process(COMMAND ${COMPILER} ${flags} "${probe}"
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)

string(REGEX MATCH "${HEADER}'?: No such file or directory|'${HEADER}' file not found" not_found "${err}")
if(EXPECT STREQUAL "missing")
  if(result EQUAL 0)
    message(FATAL_ERROR "${HEADER} compiled, but this layer must not see it")
  elseif(NOT not_found)
    message(FATAL_ERROR "the compile failed for another reason than a missing ${HEADER}:\n${err}")
  endif()
elseif(NOT result EQUAL 0)
  message(FATAL_ERROR "${HEADER} does not compile for this layer:\n${err}")
elseif(EXPECT STREQUAL "no_json" AND err MATCHES "nlohmann/json\\.hpp")
  message(FATAL_ERROR "${HEADER} pulls in nlohmann/json.hpp")
endif()
