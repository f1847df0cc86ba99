# Writes a C++ source holding a web page's bytes, with the SHA-256 of its one inline <style>
# and one inline <script>: the hashes its Content-Security-Policy allows exactly those by.
#   cmake -DINPUT=page.html -DOUTPUT=page.cpp -DNAMESPACE=ns -DHEADER=service/x.h -P embed_page.cmake
file(READ "${INPUT}" page)

function(inline_block_sha256 tag out)
  string(FIND "${page}" "<${tag}>" open)
  string(FIND "${page}" "</${tag}>" close)
  if(open EQUAL -1 OR close EQUAL -1)
    message(FATAL_ERROR "${INPUT}: no <${tag}> ... </${tag}> block")
  endif()
  string(LENGTH "<${tag}>" tag_length)
  math(EXPR start "${open} + ${tag_length}")
  math(EXPR length "${close} - ${start}")
  string(SUBSTRING "${page}" ${start} ${length} body)
  string(SHA256 hash "${body}")
  set(${out} "${hash}" PARENT_SCOPE)
endfunction()

inline_block_sha256(style style_hash)
inline_block_sha256(script script_hash)

file(READ "${INPUT}" bytes HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
# A line break every 32 bytes keeps the generated file readable by tools.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")

file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT} by cmake/embed_page.cmake: do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

namespace {
constexpr unsigned char kBytes[] = {
${bytes}
};
}  // namespace

std::string_view html() noexcept { return {reinterpret_cast<const char*>(kBytes), sizeof kBytes}; }
std::string_view style_sha256_hex() noexcept { return \"${style_hash}\"; }
std::string_view script_sha256_hex() noexcept { return \"${script_hash}\"; }

}  // namespace ${NAMESPACE}
")
# Rewritten only when it changed, so an unchanged page compiles nothing again.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
