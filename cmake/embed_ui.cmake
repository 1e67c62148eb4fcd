# Writes a C++ source holding every file below UI_DIR as bytes, for the administration handler's
# UIFiles(). Run at build time: cmake -DUI_DIR=<folder> -DOUT=<file.cc> -P embed_ui.cmake
file(GLOB_RECURSE files RELATIVE ${UI_DIR} LIST_DIRECTORIES false ${UI_DIR}/*)
list(SORT files)
set(arrays "")
set(entries "")
set(i 0)
foreach(name IN LISTS files)
  file(READ ${UI_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" len)
  string(REPLACE "\\" "\\\\" cname "${name}")
  string(REPLACE "\"" "\\\"" cname "${cname}")
  if(len EQUAL 0)
    string(APPEND entries "    {\"${cname}\", std::string_view()},\n")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND arrays "constexpr char kFile${i}[] = {${bytes}};\n")
    string(APPEND entries "    {\"${cname}\", std::string_view(kFile${i}, sizeof kFile${i})},\n")
  endif()
  math(EXPR i "${i} + 1")
endforeach()
set(content "// Generated from the ui folder when the program is built; do not edit.
#include \"admin/internal.h\"

namespace tarnwick::admin {
namespace {
${arrays}
constexpr EmbeddedFile kFiles[] = {
${entries}    {std::string_view(), std::string_view()},
};
}  // namespace

std::span<const EmbeddedFile> UIFiles() {
  return std::span<const EmbeddedFile>(kFiles, sizeof kFiles / sizeof kFiles[0] - 1);
}

}  // namespace tarnwick::admin
")
# Rewrite only when something changed, so that an unchanged folder rebuilds nothing.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUT} "${content}")
