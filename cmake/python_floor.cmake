# The oldest Python the module builds for is the floor pyproject.toml
# declares (requires-python): the binding uses the C API of that version.
# Configuring for an older interpreter stops here with a clear message rather
# than failing half an hour into the compile.
#
#   cmake -DPYTHON_VERSION=3.10.12 -P cmake/python_floor.cmake   checks one version
function(quarne_check_python_floor version)
  file(STRINGS "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../pyproject.toml" declared
       REGEX "^requires-python *= *\">= *[0-9.]+\"")
  if(NOT declared MATCHES ">= *([0-9]+(\\.[0-9]+)*)")
    message(FATAL_ERROR "pyproject.toml declares no requires-python floor")
  endif()
  set(floor "${CMAKE_MATCH_1}")
  if(version VERSION_LESS floor)
    message(FATAL_ERROR "Python ${version} is too old: _core_parallel needs Python ${floor} or "
            "newer. Name a newer interpreter with PYTHON=python3.X (make) or "
            "-DPython3_EXECUTABLE=/path/to/python3.X (cmake).")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  quarne_check_python_floor("${PYTHON_VERSION}")
  message(STATUS "Python ${PYTHON_VERSION} is new enough")
endif()
