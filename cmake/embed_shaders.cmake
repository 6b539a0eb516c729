# Writes every .wgsl file of DIR into OUT as table rows {"file", R"(text)"},
# sorted by file name; OUT is only touched when its text changes.
#
# WGSL has no includes: a line "//! splice NAME.wgsl" is replaced by the text
# of DIR/shared/NAME.wgsl, so that shaders compiled as separate modules can
# share one copy of a block of functions. WGSL declarations may come in any
# order, so a piece may use functions its including shader defines.
#
# The GPU back end derives a shader's bind-group layout from the highest
# binding number anywhere in its text, comment lines included. The build
# therefore refuses a shader whose declarations are not bindings 0 to n-1 of
# group 0 or whose text mentions a binding past them.
file(GLOB shaders ${DIR}/*.wgsl)
list(SORT shaders)
set(out "// Generated from the WGSL files in src/quarne/compute/pool_gpu/shaders.\n")
foreach(f ${shaders})
  get_filename_component(name ${f} NAME)
  file(READ ${f} text)
  # Pieces may splice other pieces; each is taken once per shader, so a piece
  # that two others need is not defined twice and a cycle ends.
  set(spliced "")
  while(TRUE)
    string(FIND "${text}" "//! splice " at)
    if(at EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${text}" ${at} -1 rest)
    string(REGEX MATCH "^//! splice [A-Za-z0-9_]+\\.wgsl" line "${rest}")
    if(NOT line)
      message(FATAL_ERROR "${name} has a splice line that names no .wgsl piece")
    endif()
    string(REPLACE "//! splice " "" part "${line}")
    set(piece "")
    if(NOT part IN_LIST spliced)
      if(NOT EXISTS ${DIR}/shared/${part})
        message(FATAL_ERROR "${name} splices ${part}, which is not in ${DIR}/shared")
      endif()
      file(READ ${DIR}/shared/${part} piece)
      list(APPEND spliced ${part})
    endif()
    string(SUBSTRING "${text}" 0 ${at} head)
    string(LENGTH "${line}" length)
    math(EXPR after "${at} + ${length}")
    string(SUBSTRING "${text}" ${after} -1 tail)
    set(text "${head}${piece}${tail}")
  endwhile()
  string(FIND "${text}" ")wgsl\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} holds the raw-string delimiter )wgsl\"")
  endif()

  string(REGEX MATCHALL "\n[ \t]*@group\\(0\\) @binding\\([0-9]+\\) var" declared "\n${text}")
  set(expected 0)
  foreach(d ${declared})
    string(REGEX REPLACE ".*@binding\\(([0-9]+)\\).*" "\\1" n "${d}")
    if(NOT n EQUAL expected)
      message(FATAL_ERROR "${name}: binding ${n} is declared where binding ${expected} belongs")
    endif()
    math(EXPR expected "${expected} + 1")
  endforeach()
  string(REGEX MATCHALL "@binding\\([ \t]*\\+?[0-9]+[ \t]*\\)" mentioned "${text}")
  foreach(m ${mentioned})
    string(REGEX REPLACE "[^0-9]" "" n "${m}")
    if(NOT n LESS expected)
      message(FATAL_ERROR "${name} mentions binding ${n} but declares ${expected} bindings: "
                          "its derived layout would not match its declarations")
    endif()
  endforeach()

  string(APPEND out "{\"${name}\", R\"wgsl(${text})wgsl\"},\n")
endforeach()
file(WRITE ${OUT}.tmp "${out}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
