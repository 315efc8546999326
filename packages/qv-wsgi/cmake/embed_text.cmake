# cmake "-DINPUTS=a;b" -DOUTPUT=file.cpp -DNAMESPACE=ns -DFUNCTION=fn -P embed_text.cmake
# Writes a C++ source whose function returns the INPUTS' bytes joined in
# order. A missing input stops the build: the text would be incomplete.
set(hex "")
set(names "")
foreach(input IN LISTS INPUTS)
  if(NOT EXISTS "${input}")
    message(FATAL_ERROR "embed_text: ${input} does not exist")
  endif()
  file(READ "${input}" part HEX)
  string(APPEND hex "${part}")
  get_filename_component(name "${input}" NAME)
  list(APPEND names "${name}")
endforeach()
list(JOIN names ", " names)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# One output line per source line keeps the generated file readable.
string(REPLACE "'\\x0a'," "'\\x0a',\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${names}, joined in that order; do not edit.
#include <string_view>

namespace ${NAMESPACE} {
namespace {
constexpr char kText[] = {
${bytes}'\\0'};
}  // namespace

std::string_view ${FUNCTION}() { return std::string_view(kText, ${size}); }

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
