# Writes a C++ source holding files as byte arrays with a name table, so the
# program serves them from memory. Run in script mode:
#   cmake -DOUTPUT=out.cc -DBASE_DIR=dir -DPREFIX=adminui/ -DFILES="a;b" -P EmbedFiles.cmake
# The table is the EmbeddedFile array declared in api/internal/embedded_files.h.
foreach(var OUTPUT BASE_DIR FILES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedFiles: ${var} is not set")
  endif()
endforeach()

set(body "// Generated from ${BASE_DIR}; do not edit.\n#include \"api/internal/embedded_files.h\"\n\nnamespace brindlow::api {\nnamespace {\n\n")
set(table "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${BASE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Sixteen bytes a line keeps the generated file readable in a diff tool.
  string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
  # The trailing zero keeps an empty file a valid array; it is not counted.
  string(APPEND body "constexpr unsigned char kFile${index}[] = {\n${bytes}0x00};\n\n")
  string(APPEND table "    {\"${PREFIX}${name}\", reinterpret_cast<const char*>(kFile${index}), ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst EmbeddedFile kAdminUIFiles[] = {\n${table}};\n")
string(APPEND body "const size_t kAdminUIFileCount = ${index};\n\n}  // namespace brindlow::api\n")

# Rewritten only when it changes, so an unchanged tree recompiles nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${body}")
