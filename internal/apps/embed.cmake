# Writes a C++ source that carries the recipes and the certification
# reports, so every program that links the app model checks the very same
# files at start and needs nothing beside it.
#   cmake -DDATA_DIR=... -DOUT=... -P embed.cmake
file(GLOB files RELATIVE ${DATA_DIR} ${DATA_DIR}/catalogue/*.json ${DATA_DIR}/certified/*.json)
list(SORT files)
set(body "// Generated from internal/apps/catalogue and certified by embed.cmake; do not edit.\n")
string(APPEND body "#include \"internal/apps/apps.h\"\n\nnamespace zevra::apps {\n\n")
string(APPEND body "const std::vector<File>& carriedFiles() {\n")
string(APPEND body "  static const std::vector<File> kFiles = {\n")
foreach(f IN LISTS files)
  file(READ ${DATA_DIR}/${f} text)
  string(FIND "${text}" ")zevraapp\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${f} holds the raw string delimiter")
  endif()
  string(APPEND body "      {\"${f}\", R\"zevraapp(${text})zevraapp\"},\n")
endforeach()
string(APPEND body "  };\n  return kFiles;\n}\n\n}  // namespace zevra::apps\n")
# Rewrite only on change, so a rebuild does not recompile for nothing.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE ${OUT} "${body}")
